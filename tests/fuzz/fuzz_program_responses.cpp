// The program service's answers, arbitrary, to an upload (AddFile of a two-block
// local file), a start and a stop. Input byte 0: bits 0-1 the length of the
// description answer (0-3 bytes), bit 2 the replace mode, bit 3 forced options,
// bit 4 executable, bits 5-6 the length of the start answer (0-2 bytes); byte 1
// picks a command that is refused (1 description, 2 options, 3 upload, 4 start,
// 5 stop) with byte 2 as its code; then the two answers' bytes.
// Checks: a short answer is refused with status 7 and nothing further is sent;
// an already loaded program is replaced only in replace mode; the options and
// every block carry the handle from the description answer and the upload's one
// context; the start's client id is what the stop sends, and 0 is refused.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "fuzz_common.h"

namespace {

constexpr uint8_t kPrograms = 0x21;
constexpr uint8_t kDescribe = 0x90, kUpload = 0x91, kStart = 0x94, kStop = 0x95, kOptions = 0x97;
constexpr size_t kBlock = 4095, kFileSize = 5000;

fuzzing::Answers g_answers;
std::vector<uint8_t> g_file;
std::string g_folder;

void Prepare(brivetsim::Simulator& sim) {
    for (uint8_t cmd : {kDescribe, kUpload, kStart, kStop, kOptions}) g_answers.Install(sim, kPrograms, cmd);
    g_file.resize(kFileSize);
    for (size_t i = 0; i < kFileSize; ++i) g_file[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
    g_folder = (std::filesystem::temp_directory_path() / ("fuzz_programs_" + std::to_string(getpid()))).string();
    std::filesystem::create_directories(g_folder);
    std::ofstream(g_folder + "/prog.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(g_file.data()), static_cast<long>(g_file.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto& rig = fuzzing::TheRig();
    static const bool prepared = (Prepare(rig.sim), true);
    (void)prepared;
    fuzzing::Input in(data, size);
    const uint8_t flags = in.Byte(), refused = in.Byte() % 6;
    const uint32_t code = in.Byte() | 0x100u;  // never 0: a refusal
    const std::vector<uint8_t> describe = in.Bytes(flags & 3), start = in.Bytes(((flags >> 5) & 3) % 3);
    const bool replace = flags & 4, force = flags & 8, executable = flags & 16;
    const uint8_t order[] = {0, kDescribe, kOptions, kUpload, kStart, kStop};
    for (uint8_t cmd : {kDescribe, kUpload, kStart, kStop, kOptions}) g_answers.Set(kPrograms, cmd, 0, {});
    g_answers.Set(kPrograms, kDescribe, 0, describe);
    g_answers.Set(kPrograms, kStart, 0, start);
    if (refused != 0) g_answers.Set(kPrograms, order[refused], code, refused == 1 ? describe : refused == 4 ? start : std::vector<uint8_t>{});

    zrBrivet& session = fuzzing::ActiveSession();
    zrFile file;
    file.SetName("prog.bin");
    file.SetPath(g_folder);
    file.SetExecutable(executable);
    size_t mark = rig.sim.Record().size();
    const bool added = session.AddFile(&file, (replace ? 1 : 0) | (force ? 2 : 0));
    auto sent = fuzzing::CommandsSince(mark, kPrograms);
    if (sent.empty() || sent[0].body[0] != kDescribe) fuzzing::Fail("no description sent");
    const uint8_t context = sent[0].body[1];
    for (const auto& f : sent)
        if (f.body[1] != context) fuzzing::Fail("the upload's commands carry different contexts");
    if (refused == 1 || describe.size() < 2 || (describe[0] != 0 && !replace)) {
        if (added) fuzzing::Fail("upload after a refused, short or already-loaded description");
        fuzzing::CheckStatus(session, refused == 1 ? code : describe.size() < 2 ? zrStatus::InvalidMessage : zrStatus::InvalidParameter,
                             "description refused");
        if (sent.size() != 1) fuzzing::Fail("sent on after the description was refused");
    } else {
        const uint8_t handle = describe[1];
        size_t at = 1;
        if (!executable || force) {
            if (sent.size() <= at || sent[at].body[0] != kOptions || sent[at].body[4] != handle)
                fuzzing::Fail("options with the handle");
            ++at;
        }
        const bool optionsRefused = refused == 2 && (!executable || force);
        const size_t blocks = optionsRefused ? 0 : refused == 3 ? 1 : 2;
        for (size_t b = 0; b < blocks; ++b, ++at) {
            if (sent.size() <= at || sent[at].body[0] != kUpload) fuzzing::Fail("a block not sent");
            const auto& body = sent[at].body;
            const size_t n = b == 0 ? kBlock : kFileSize - kBlock;
            if (body.size() != 4 + 3 + n || fuzzing::Be16(&body[4]) != b || body[6] != handle ||
                !std::equal(body.begin() + 7, body.end(), g_file.begin() + static_cast<long>(b * kBlock)))
                fuzzing::Fail("block bytes");
        }
        if (sent.size() != at) fuzzing::Fail("more sent than the upload needs");
        if (added != (blocks == 2)) fuzzing::Fail("upload result");
        fuzzing::CheckStatus(session, blocks == 2 ? zrStatus::OK : code, "upload status");
    }

    mark = rig.sim.Record().size();
    const bool started = session.StartProgram(&file, "-x");
    const bool startOk = refused != 4 && !start.empty() && start[0] != 0;
    if (started != startOk) fuzzing::Fail("start result");
    fuzzing::CheckStatus(session, startOk ? zrStatus::OK : refused == 4 ? code : start.empty() ? zrStatus::InvalidMessage : zrStatus::InvalidParameter,
                         "start status");
    const bool stopped = session.StopProgram(&file);
    sent = fuzzing::CommandsSince(mark, kPrograms);
    if (!startOk) {
        if (stopped || sent.size() != 1) fuzzing::Fail("a stop without a client id");
        fuzzing::CheckStatus(session, zrStatus::Unavailable, "stop without a client id");
        return 0;
    }
    if (sent.size() != 2 || sent[1].body[0] != kStop || sent[1].body.size() != 5 || sent[1].body[4] != start[0])
        fuzzing::Fail("the stop does not carry the start's client id");
    if (stopped != (refused != 5)) fuzzing::Fail("stop result");
    fuzzing::CheckStatus(session, refused == 5 ? code : zrStatus::OK, "stop status");
    return 0;
}
