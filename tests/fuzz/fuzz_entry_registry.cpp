// The utility's device entry read from a registry whose values have any type and
// size: one to three subkeys under the pass-thru root, each value of the entry
// with fuzzed type and bytes (up to beyond the 5000-byte text limit), and fuzzed
// system texts (install directory, product version, current directory). Every
// operation that reads the entry runs; no read or write may leave a buffer,
// texts stay within their limits and every key opened is closed again.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "entry.h"
#include "memory/memory_registry.h"
#include "memory/memory_system_info.h"
#include "startup.h"

namespace {

const char* const kNames[] = {"Vendor", "Name", "ConfigApplication", "FunctionLibrary", "APIVersion",
                              "TimeStampResolution (microseconds)", "ProductVersion", "IPAddress", "PortNum",
                              "Logging", "LoggingDirectory", "DWCAN J1962 Pins 6, 14", "DWCAN J1962 Pins 3, 11",
                              "DWCAN J1962 Pins 12, 13", "DWCAN J1962 Pins 1, 9", "FTCAN J1962 Pins 1, 9", "CAN_CH1"};

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
}

std::vector<uint8_t> Bytes(FuzzedDataProvider& in) {
    // Mostly short values; sometimes around and beyond the 5000-byte read limit.
    size_t n = in.ConsumeIntegralInRange<size_t>(0, 12);
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
        case 0: n = in.ConsumeIntegralInRange<size_t>(0, 8); break;
        case 1: n = in.ConsumeIntegralInRange<size_t>(0, 64); break;
        case 2: n = in.ConsumeIntegralInRange<size_t>(4990, 5010); break;
        default: break;
    }
    std::vector<uint8_t> out = in.ConsumeBytes<uint8_t>(n);
    const uint8_t fill = in.ConsumeIntegral<uint8_t>();
    out.resize(n, fill);
    return out;
}

std::string Text(FuzzedDataProvider& in) {
    const auto b = Bytes(in);
    return std::string(b.begin(), b.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    config::MemoryRegistry registry;
    config::MemorySystemInfo system;
    const std::string root = config::kPassThruRoot;
    const bool build64 = in.ConsumeBool();
    system.wow64 = in.ConsumeBool();
    system.currentDirectory = in.ConsumeBool() ? Text(in) : "C:\\Work";
    system.PutIni(build64 ? "C:\\Windows\\j2534d64.INI" : "C:\\Windows\\j2534d32.INI", "DefaultDirectory",
                  "PresentPath", Text(in));
    config::FileVersionInfo version;
    version.hasProductVersion = in.ConsumeBool();
    version.productVersion = Text(in);
    version.hasFixedInfo = in.ConsumeBool();
    version.fileVersionMS = in.ConsumeIntegral<uint32_t>();
    version.fileVersionLS = in.ConsumeIntegral<uint32_t>();
    system.PutVersion(build64 ? "C:\\Windows\\system32\\j2534d64.dll" : "C:\\Windows\\system32\\j2534d32.dll",
                      version);

    const int keys = in.ConsumeIntegralInRange<int>(0, 3);
    if (keys > 0) registry.AddKey(root);
    for (int k = 0; k < keys; ++k) {
        const std::string path = root + "\\Device " + std::to_string(k);
        registry.AddKey(path);
        for (const char* name : kNames) {
            if (!in.ConsumeBool()) continue;
            const int kind = in.ConsumeIntegralInRange<int>(0, 3);
            if (kind == 0 && (std::string(name) == "Vendor" || std::string(name) == "Name")) {
                registry.PutText(path, name, std::string(name) == "Vendor" ? "Korvane" : "Dravik");
                continue;
            }
            const uint32_t type = kind == 1 ? config::kRegSz : kind == 2 ? config::kRegDword : in.ConsumeIntegral<uint32_t>();
            registry.PutRaw(path, name, type, Bytes(in));
        }
    }

    const config::EntryEnv env{registry, system, build64 ? config::kBuild64 : config::kBuild32};
    config::EntrySettings settings;
    const config::RegKey key = config::FindOrCreateEntry(env, settings);
    if (key != config::kNoKey) {
        config::ReadEntrySettings(env, key, settings);
        config::RefreshEntryAtStart(env, key, settings);
        config::ReadEntrySettings(env, key, settings);
        for (const std::string* t : {&settings.configApplication, &settings.functionLibrary, &settings.name,
                                     &settings.ipAddress, &settings.apiVersion, &settings.productVersion,
                                     &settings.vendor}) {
            if (t->size() >= config::kTextBufferBytes) Fail("a text longer than the 5000-byte buffer holds");
        }
        config::WriteEntrySettings(env, key, settings);
        config::CloseEntry(env, settings);
    }
    if (registry.OpenHandleCount() != 0) Fail("a key left open by the entry operations");
    config::RemoveEntry(registry);
    if (registry.OpenHandleCount() != 0) Fail("a key left open by the removal");
    return 0;
}
