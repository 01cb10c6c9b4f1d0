// Files and programs kept on the device: upload, delete, start and stop.
#include <zrbrivet/session.h>

#include <cstring>

#include "core/session_state.h"
#include "core/transaction.h"
#include "core/wire.h"
#include "services/local_file.h"
#include "services/service_command.h"

using zrbrivet::detail::RunServiceCommand;
using zrbrivet::detail::ServiceCommand;
using zrbrivet::detail::SessionAccess;

namespace {

constexpr unsigned char kCmdDescribe = 0x90;
constexpr unsigned char kCmdUpload = 0x91;
constexpr unsigned char kCmdDelete = 0x92;
constexpr unsigned char kCmdStart = 0x94;
constexpr unsigned char kCmdStop = 0x95;
constexpr unsigned char kCmdOptions = 0x97;
constexpr int kModeReplace = 0x01;

// Fills in only the address, id and name. Left as they are, the defaults take a new context and
// match the response by command id and context.
ServiceCommand ProgramCommand(unsigned char id, const char* name) {
    ServiceCommand c;
    c.dest = zrNode::Programs;
    c.destChannel = 0;
    c.id = id;
    c.name = name;
    return c;
}

bool NoFile(zrBrivet& s) {
    SessionAccess::SetStatus(s, zrStatus::InvalidParameter, "No file given: ");
    return false;
}

}  // namespace

// Uploads in a fixed order: size, description, options if needed, then numbered blocks. The size
// is taken first, so a file that cannot be measured costs no command. Each step returns at its
// first failure, and the status set by that step stands.
bool zrBrivet::AddFile(zrFile* file, int modeFlags) {
    if (!file) return NoFile(*this);
    const std::string local = file->LocalFileName();
    uint64_t size = 0;
    if (!zrbrivet::detail::LocalFileSize(local, &size)) {
        SetStatus(zrStatus::Unavailable, "Cannot obtain file information. ");
        return false;
    }
    unsigned char description[zrFile::kDescriptionBody];
    if (!file->DescriptionBody(size, description)) {
        // The description carries the size in 32 bits.
        SetStatus(zrStatus::InvalidParameter, "File of 4 GiB or more cannot be uploaded: ");
        return false;
    }

    // One context for the whole upload: description, options and every block.
    const zrbrivet::detail::ContextHold hold(zrbrivet::detail::SessionContexts(), m_UID);
    // Given to each command below, since the default of -1 would take a new context every time.
    const unsigned char context = hold.Context();
    zrRespFrame resp;
    ServiceCommand c = ProgramCommand(kCmdDescribe, "PGM_DESC");
    c.data = description;
    c.length = sizeof description;
    c.context = context;
    if (!RunServiceCommand(*this, c, &resp)) return false;
    unsigned char answer[2];
    if (!zrbrivet::detail::TakeResponseData(*this, resp, answer, sizeof answer, "PGM_DESC")) return false;
    // A nonzero first byte means the program is already loaded, which is accepted only with the
    // replace bit: modeFlags 0x03 goes on, 0x02 stops here.
    if (answer[0] != 0 && (modeFlags & kModeReplace) == 0) {
        SetStatus(zrStatus::InvalidParameter, "Program is already loaded. ");
        return false;
    }
    const unsigned char handle = answer[1];

    // Has to come after the description, because the options body carries the handle from its
    // answer.
    if (file->NeedsOptions(modeFlags)) {
        unsigned char options[zrFile::kOptionsBody];
        file->OptionsBody(handle, modeFlags, options);
        ServiceCommand o = ProgramCommand(kCmdOptions, "PGM_OPTIONS");
        o.data = options;
        o.length = sizeof options;
        o.context = context;
        if (!RunServiceCommand(*this, o, &resp)) return false;
    }

    zrbrivet::detail::LocalFileReader reader;
    // Opened only after the device has accepted the description and options, so a refused upload
    // never opens the reader.
    if (!reader.Open(local)) {
        SetStatus(zrStatus::Unavailable, "Unable to open file: ");
        return false;
    }
    // Block number, upload handle, then at most 4095 bytes of the file.
    unsigned char body[3 + zrFile::kUploadBlock];
    // The handle is the same for the whole upload and is written once; bytes 0 and 1 are rewritten
    // for each block.
    body[2] = handle;
    // A file of 10000 bytes goes out as blocks 0 and 1 with 4095 bytes each and block 2 with 1810,
    // so the command lengths are 4098, 4098 and 1813. The fourth read returns 0 and ends the loop.
    for (unsigned int block = 0;; ++block) {
        const long n = reader.Read(body + 3, zrFile::kUploadBlock);
        if (n < 0) {
            reader.Close();
            // Numbering starts at 0, so the index of the failed read equals the number of blocks
            // already sent.
            SetStatus(zrStatus::Unavailable, "Reading the local file failed after " + std::to_string(block) +
                                                 " blocks: ");
            return false;
        }
        // Tested before sending: an empty file, or one that ends exactly on a block boundary,
        // causes no empty upload command.
        if (n == 0) break;
        zrbrivet::wire::PutBe16(body, static_cast<uint16_t>(block));
        ServiceCommand u = ProgramCommand(kCmdUpload, "PGM_UPLOAD");
        u.data = body;
        u.length = 3 + static_cast<size_t>(n);
        u.context = context;
        if (!RunServiceCommand(*this, u, &resp)) {
            reader.Close();
            return false;
        }
    }
    reader.Close();
    SetStatus(zrStatus::OK, "");
    return true;
}

bool zrBrivet::DeleteFile(zrFile* file) {
    if (!file) return NoFile(*this);
    unsigned char name[zrFile::kNameField];
    // The program is named by its name field, not by an upload handle, so the object need not have
    // done the upload itself.
    file->NameField(name);
    ServiceCommand c = ProgramCommand(kCmdDelete, "PGM_DELETE");
    c.data = name;
    c.length = sizeof name;
    zrRespFrame resp;
    return RunServiceCommand(*this, c, &resp);
}

bool zrBrivet::StartProgram(zrFile* file, const char* arguments) {
    // A null pointer becomes an empty string here, because std::string must not be built from
    // null.
    return StartProgram(file, std::string(arguments ? arguments : ""));
}

bool zrBrivet::StartProgram(zrFile* file, const std::string& arguments) {
    if (!file) return NoFile(*this);
    unsigned char body[zrFile::kMaxStartBody];
    ServiceCommand c = ProgramCommand(kCmdStart, "PGM_START");
    c.data = body;
    // StartBody fills the buffer and returns the used length; only that part is sent, not the
    // whole array.
    c.length = file->StartBody(arguments, body);
    // The answer is the first response to a program start, from whoever sent it.
    c.matchLength = 1;
    // Accepts any source together with any source channel.
    c.flags = 2 | 4;
    zrRespFrame resp;
    if (!RunServiceCommand(*this, c, &resp)) return false;
    unsigned char clientId = 0;
    if (!zrbrivet::detail::TakeResponseData(*this, resp, &clientId, 1, "PGM_START")) return false;
    // The client id stored here is what StopProgram later sends. If the file refuses it, the
    // reason is in the file's status and is copied to the session, where the caller looks.
    if (!file->SetClientId(clientId)) {
        SessionAccess::CopyStatus(*this, *file);
        return false;
    }
    SetStatus(zrStatus::OK, "");
    return true;
}

bool zrBrivet::StopProgram(zrFile* file) {
    if (!file) return NoFile(*this);
    unsigned char clientId = 0;
    // Without a client id there is nothing to name to the device, so no command is sent and the
    // file's own status is passed on.
    if (!file->GetClientId(&clientId)) {
        SessionAccess::CopyStatus(*this, *file);
        return false;
    }
    ServiceCommand c = ProgramCommand(kCmdStop, "PGM_STOP");
    c.data = &clientId;
    c.length = 1;
    zrRespFrame resp;
    return RunServiceCommand(*this, c, &resp);
}
