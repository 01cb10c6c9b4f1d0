// Kestrune's handling of what it reads: up to six arguments (key paths, COPY_INI
// and UPDATE_UNWISE forms, long and odd texts), uninstall strings of any bytes
// and length under the keys, files and short names where the strings point, its
// own command line, the Windows directory, and uninstallers that fail to start or
// exit with any code. Nothing may be read or written outside a buffer, the exit
// status is 0 or 1, and every key, file and process handle is closed.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "logic/remover.h"
#include "platform/memory/memory_platform.h"

namespace {

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
}

std::string Text(FuzzedDataProvider& in) {
    size_t n = in.ConsumeIntegralInRange<size_t>(0, 40);
    if (in.ConsumeIntegralInRange<int>(0, 4) == 0) n = in.ConsumeIntegralInRange<size_t>(240, 540);
    std::string s = in.ConsumeBytesAsString(n);
    s.resize(n, in.ConsumeBool() ? 'x' : '\\');
    return s;
}

const char* const kPieces[] = {"C:\\Program Files\\Old\\", "UNWISE.EXE", "unwise.exe ", "INSTALL.LOG", " /s", "\"",
                               "MsiExec.exe /X{1234}", "C:\\ZRTempDelete\\", ".ini", " ", "\\", "REALUNWISE.EXE"};

// Uninstall strings and paths are mostly built from meaningful pieces, with raw bytes between.
std::string Composed(FuzzedDataProvider& in) {
    std::string s;
    const int parts = in.ConsumeIntegralInRange<int>(0, 8);
    for (int i = 0; i < parts; ++i) {
        if (in.ConsumeBool()) s += kPieces[in.ConsumeIntegralInRange<size_t>(0, std::size(kPieces) - 1)];
        else s += Text(in);
    }
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    kestrune::MemoryPlatform p;
    if (in.ConsumeBool()) p.windowsDirectory = in.ConsumeBool() ? std::optional<std::string>() : Composed(in);
    if (in.ConsumeBool()) p.commandLine = Composed(in) + (in.ConsumeBool() ? "Kestrune.exe\"" : "");
    const std::vector<std::string> keys = {"SOFTWARE\\A", "SOFTWARE\\B"};
    for (const auto& key : keys) {
        if (!in.ConsumeBool()) continue;
        p.AddKey(key);
        if (in.ConsumeBool()) p.SetValue(key, "UninstallString", Composed(in) + (in.ConsumeBool() ? std::string(1, '\0') : ""));
    }
    const int files = in.ConsumeIntegralInRange<int>(0, 4);
    for (int i = 0; i < files; ++i) {
        // Set-up paths are absolute, as the in-memory file tree expects.
        const std::string path = "C:\\" + Composed(in);
        if (in.ConsumeBool()) p.AddFolder(path);
        else p.AddFile(path, Text(in), in.ConsumeBool());
        if (in.ConsumeBool()) p.SetShortName(path, Composed(in));
    }
    const int plans = in.ConsumeIntegralInRange<int>(0, 3);
    for (int i = 0; i < plans; ++i) {
        kestrune::MemoryPlatform::ProcessPlan plan;
        plan.failToStart = in.ConsumeBool();
        plan.startError = in.ConsumeIntegral<uint32_t>();
        plan.exitCode = in.ConsumeIntegral<uint32_t>();
        plan.exitCodeReadable = in.ConsumeBool();
        p.plans.push_back(plan);
    }
    std::vector<std::string> args;
    const int count = in.ConsumeIntegralInRange<int>(0, 6);
    for (int i = 0; i < count; ++i) {
        switch (in.ConsumeIntegralInRange<int>(0, 4)) {
            case 0: args.push_back(keys[in.ConsumeIntegralInRange<size_t>(0, 1)]); break;
            case 1: args.push_back("COPY_INI " + Composed(in)); break;
            case 2: args.push_back("UPDATE_UNWISE" + Text(in)); break;
            default: args.push_back(Composed(in)); break;
        }
    }
    kestrune::Remover remover(p);
    const int status = remover.Run(args);
    if (status != 0 && status != 1) Fail("exit status other than 0 or 1");
    if (p.OpenKeyCount() != 0 || p.OpenFileCount() != 0 || p.OpenProcessCount() != 0) Fail("a handle left open");
    return 0;
}
