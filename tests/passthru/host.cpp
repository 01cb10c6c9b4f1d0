// A J2534 application in miniature: finds the Korvane Dravik entry under
// HKLM\Software\PassThruSupport.04.04, loads the DLL its FunctionLibrary names,
// resolves the fourteen functions, reads the VIN over ISO 15765 at 500 kbit/s on
// the channel of pins 6/14 and exchanges a raw CAN frame with the ECU.
// Prints one "ok:" line per step; exits 1 at the first failure.
#include <windows.h>

#include <j2534d/j2534.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Returns 1 so that main can report and exit in one statement.
int Fail(const std::string& what) {
    std::printf("FAIL: %s\n", what.c_str());
    std::fflush(stdout);
    return 1;
}

// A value that is missing, not REG_SZ or too long gives an empty string. One byte is held back
// from the size because a registry string may be stored without its terminator; the zeroed buffer
// then supplies it.
std::string Text(HKEY key, const char* name) {
    char buffer[1024] = {};
    DWORD size = sizeof buffer - 1, type = 0;
    if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) != ERROR_SUCCESS ||
        type != REG_SZ)
        return "";
    return buffer;
}

// The FunctionLibrary of the entry whose Vendor and Name identify the device.
std::string FindLibrary() {
    HKEY root = nullptr;
    // No WOW64 flag is passed, so on 64-bit Windows a 32-bit build searches the 32-bit view of
    // Software.
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\PassThruSupport.04.04", 0, KEY_READ, &root) != ERROR_SUCCESS)
        return "";
    std::string library;
    char name[256];
    // Ends at the first match that names a library or when the enumeration fails. A matching entry
    // without a FunctionLibrary leaves the string empty, and the search goes on.
    for (DWORD i = 0; library.empty(); ++i) {
        // Set anew each round, because RegEnumKeyExA replaces it with the length of the name it
        // found.
        DWORD length = sizeof name;
        if (RegEnumKeyExA(root, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        HKEY entry = nullptr;
        if (RegOpenKeyExA(root, name, 0, KEY_READ, &entry) != ERROR_SUCCESS) continue;
        if (Text(entry, "Vendor") == "Korvane" && Text(entry, "Name") == "Dravik") library = Text(entry, "FunctionLibrary");
        RegCloseKey(entry);
    }
    RegCloseKey(root);
    return library;
}

// The caller keeps size within Data; flags and all other fields stay zero.
PASSTHRU_MSG Msg(unsigned long protocol, const unsigned char* data, unsigned long size) {
    PASSTHRU_MSG m{};
    m.ProtocolID = protocol;
    m.DataSize = size;
    std::memcpy(m.Data, data, size);
    return m;
}

// F is deduced from the pointer passed in, so name and variable must be paired correctly: the cast
// accepts any signature.
template <typename F>
bool Resolve(HMODULE dll, const char* name, F* out) {
    *out = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(dll, name)));
    return *out != nullptr;
}

}  // namespace

int main() {
    const std::string library = FindLibrary();
    if (library.empty()) return Fail("no Korvane Dravik entry with a FunctionLibrary");
    std::printf("ok: entry names %s\n", library.c_str());
    HMODULE dll = LoadLibraryA(library.c_str());
    if (!dll) return Fail("LoadLibrary " + library + " failed with " + std::to_string(GetLastError()));

    PTOPEN open;
    PTCLOSE close;
    PTCONNECT connect;
    PTDISCONNECT disconnect;
    PTREADMSGS read;
    PTWRITEMSGS write;
    PTSTARTPERIODICMSG startPeriodic;
    PTSTOPPERIODICMSG stopPeriodic;
    PTSTARTMSGFILTER startFilter;
    PTSTOPMSGFILTER stopFilter;
    PTSETPROGRAMMINGVOLTAGE voltage;
    PTREADVERSION version;
    PTGETLASTERROR lastError;
    PTIOCTL ioctl;
    if (!Resolve(dll, "PassThruOpen", &open) || !Resolve(dll, "PassThruClose", &close) ||
        !Resolve(dll, "PassThruConnect", &connect) || !Resolve(dll, "PassThruDisconnect", &disconnect) ||
        !Resolve(dll, "PassThruReadMsgs", &read) || !Resolve(dll, "PassThruWriteMsgs", &write) ||
        !Resolve(dll, "PassThruStartPeriodicMsg", &startPeriodic) ||
        !Resolve(dll, "PassThruStopPeriodicMsg", &stopPeriodic) ||
        !Resolve(dll, "PassThruStartMsgFilter", &startFilter) || !Resolve(dll, "PassThruStopMsgFilter", &stopFilter) ||
        !Resolve(dll, "PassThruSetProgrammingVoltage", &voltage) || !Resolve(dll, "PassThruReadVersion", &version) ||
        !Resolve(dll, "PassThruGetLastError", &lastError) || !Resolve(dll, "PassThruIoctl", &ioctl))
        return Fail("a function is missing from " + library);
    std::printf("ok: 14 functions resolved\n");
    // Call it directly after the failing call, since the text belongs to the latest error.
    auto why = [&](const char* call, long rc) {
        char text[80] = {};
        lastError(text);
        return std::string(call) + " returned " + std::to_string(rc) + ": " + text;
    };

    unsigned long device = 0;
    // STATUS_NOERROR is 0, so the branch is taken on any error code.
    if (long rc = open(nullptr, &device)) return Fail(why("PassThruOpen", rc));
    char fw[80] = {}, dllVersion[80] = {}, api[80] = {};
    if (long rc = version(device, fw, dllVersion, api)) return Fail(why("PassThruReadVersion", rc));
    std::printf("ok: device open, firmware %s, library %s, API %s\n", fw, dllVersion, api);
    unsigned long vbatt = 0;
    // The refusal is the expected result here: success fails the run just as another error does.
    if (long rc = ioctl(device, READ_VBATT, nullptr, &vbatt); rc != ERR_NOT_SUPPORTED)
        return Fail(why("READ_VBATT", rc));

    // ISO 15765: the VIN.
    unsigned long iso = 0;
    if (long rc = connect(device, ISO15765, 0, 500000, &iso)) return Fail(why("PassThruConnect ISO15765", rc));
    // A message's data starts with the CAN id in four bytes, high byte first: the ECU answers on
    // 0x7E8 and is addressed on 0x7E0. The mask of all ones lets only exactly 0x7E8 match.
    const unsigned char all[] = {0xFF, 0xFF, 0xFF, 0xFF}, ecu[] = {0, 0, 0x07, 0xE8}, tester[] = {0, 0, 0x07, 0xE0};
    PASSTHRU_MSG mask = Msg(ISO15765, all, 4), pattern = Msg(ISO15765, ecu, 4), flow = Msg(ISO15765, tester, 4);
    unsigned long filter = 0;
    // Needed before the request: the filter pairs the ECU's id with the id on which flow control
    // frames go out, without which a multi-frame answer could not be received.
    if (long rc = startFilter(iso, FLOW_CONTROL_FILTER, &mask, &pattern, &flow, &filter))
        return Fail(why("PassThruStartMsgFilter", rc));
    const unsigned char vinRequest[] = {0, 0, 0x07, 0xE0, 0x22, 0xF1, 0x90};
    PASSTHRU_MSG request = Msg(ISO15765, vinRequest, sizeof vinRequest);
    // In and out: the number of messages offered, then the number handled, so it is set again
    // before each call.
    unsigned long n = 1;
    if (long rc = write(iso, &request, &n, 1000)) return Fail(why("PassThruWriteMsgs", rc));
    PASSTHRU_MSG answer{};
    n = 1;
    if (long rc = read(iso, &answer, &n, 30000)) return Fail(why("PassThruReadMsgs", rc));
    // 4 id bytes, 3 of answer header (0x62 is request 0x22 + 0x40, then F1 90 repeated) and 17 of
    // VIN make 24.
    if (answer.DataSize != 24 || std::memcmp(answer.Data, "\x00\x00\x07\xe8\x62\xf1\x90", 7) != 0)
        return Fail("the VIN answer has " + std::to_string(answer.DataSize) + " bytes");
    // The VIN has no terminator of its own, so the precision bounds the print.
    std::printf("ok: VIN %.17s\n", reinterpret_cast<const char*>(answer.Data) + 7);
    if (long rc = disconnect(iso)) return Fail(why("PassThruDisconnect", rc));

    // CAN raw: a session control request and the ECU's single-frame answer.
    unsigned long can = 0;
    if (long rc = connect(device, CAN, 0, 500000, &can)) return Fail(why("PassThruConnect CAN", rc));
    // As a mask, 0x7FF compares all 11 bits of a standard id.
    const unsigned char id[] = {0, 0, 0x07, 0xFF};
    PASSTHRU_MSG canMask = Msg(CAN, id, 4), canPattern = Msg(CAN, ecu, 4);
    // A pass filter takes no flow control message, hence the null. Without a filter the channel
    // would deliver no frames from the ECU.
    if (long rc = startFilter(can, PASS_FILTER, &canMask, &canPattern, nullptr, &filter))
        return Fail(why("PassThruStartMsgFilter PASS", rc));
    // On a raw channel nothing adds the ISO 15765 length byte, so the 0x02 before the two request
    // bytes is written by hand.
    const unsigned char session[] = {0, 0, 0x07, 0xE0, 0x02, 0x10, 0x03};
    PASSTHRU_MSG frame = Msg(CAN, session, sizeof session);
    n = 1;
    if (long rc = write(can, &frame, &n, 1000)) return Fail(why("PassThruWriteMsgs CAN", rc));
    n = 1;
    if (long rc = read(can, &answer, &n, 30000)) return Fail(why("PassThruReadMsgs CAN", rc));
    // The id, then a full 8-byte frame: length 6, 0x50 (0x10 + 0x40), 03, four more bytes and one
    // of padding. The padding is compared too, so DataSize must be 12.
    const unsigned char want[] = {0, 0, 0x07, 0xE8, 0x06, 0x50, 0x03, 0x00, 0x32, 0x01, 0xF4, 0xAA};
    if (answer.DataSize != sizeof want || std::memcmp(answer.Data, want, sizeof want) != 0 || answer.Timestamp == 0)
        return Fail("the CAN answer differs");
    std::printf("ok: CAN answer 50 03 at %lu us\n", answer.Timestamp);
    // The CAN channel is still connected here; closing the device ends it.
    if (long rc = close(device)) return Fail(why("PassThruClose", rc));
    std::printf("ok: closed\n");
    // Last, because the function pointers above lead into the DLL.
    FreeLibrary(dll);
    return 0;
}
