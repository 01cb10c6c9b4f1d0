// Windows: the device entry that the registration utility keeps under
// HKLM\Software\PassThruSupport.04.04 (in the registry view of this DLL's
// bitness), and the credentials from the Windows Credential Manager (generic
// credential "Korvane Dravik") or from BRIVET_USER / BRIVET_PASSWORD.
#include "../../settings.h"

#include <windows.h>
#include <wincred.h>

#include <cstdlib>
#include <string>

namespace j2534d {

namespace {

constexpr char kRoot[] = "Software\\PassThruSupport.04.04";
constexpr char kCredentialTarget[] = "Korvane Dravik";

bool ReadText(HKEY key, const char* name, std::string* out) {
    char buffer[5000];
    DWORD size = sizeof buffer - 1;
    DWORD type = 0;
    if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) != ERROR_SUCCESS) return false;
    if (type != REG_SZ && type != REG_EXPAND_SZ) return false;
    buffer[size < sizeof buffer ? size : sizeof buffer - 1] = '\0';
    *out = buffer;
    return true;
}

bool ReadNumber(HKEY key, const char* name, uint32_t* out) {
    DWORD value = 0, size = sizeof value, type = 0;
    if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS) return false;
    if (type != REG_DWORD) return false;
    *out = value;
    return true;
}

// The subkey whose Vendor is "Korvane" and Name "Dravik", as applications find it.
HKEY FindEntry() {
    HKEY root = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kRoot, 0, KEY_READ, &root) != ERROR_SUCCESS) return nullptr;
    char name[256];
    for (DWORD i = 0;; ++i) {
        DWORD length = sizeof name;
        if (RegEnumKeyExA(root, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        HKEY entry = nullptr;
        if (RegOpenKeyExA(root, name, 0, KEY_READ, &entry) != ERROR_SUCCESS) continue;
        std::string vendor, device;
        if (ReadText(entry, "Vendor", &vendor) && ReadText(entry, "Name", &device) && vendor == "Korvane" &&
            device == "Dravik") {
            RegCloseKey(root);
            return entry;
        }
        RegCloseKey(entry);
    }
    RegCloseKey(root);
    return nullptr;
}

void ReadStoredCredentials(DeviceSettings* settings) {
    PCREDENTIALA credential = nullptr;
    if (!CredReadA(kCredentialTarget, CRED_TYPE_GENERIC, 0, &credential)) return;
    if (credential->UserName) settings->user = credential->UserName;
    if (credential->CredentialBlob && credential->CredentialBlobSize > 0)
        settings->password.assign(reinterpret_cast<const char*>(credential->CredentialBlob), credential->CredentialBlobSize);
    CredFree(credential);
}

class RegistrySettings : public SettingsSource {
public:
    bool Load(DeviceSettings* settings, std::string* error) override {
        HKEY entry = FindEntry();
        if (!entry) {
            *error = "no Korvane Dravik entry under HKLM\\Software\\PassThruSupport.04.04: run DravikConfig";
            return false;
        }
        ReadText(entry, "IPAddress", &settings->host);
        uint32_t port = 0;
        if (ReadNumber(entry, "PortNum", &port) && port > 0 && port <= 65535) settings->port = static_cast<uint16_t>(port);
        ReadNumber(entry, "Logging", &settings->logging);
        ReadText(entry, "LoggingDirectory", &settings->loggingDirectory);
        ReadNumber(entry, "DWCAN J1962 Pins 6, 14", &settings->pinChannel[kPins6_14]);
        ReadNumber(entry, "DWCAN J1962 Pins 3, 11", &settings->pinChannel[kPins3_11]);
        ReadNumber(entry, "DWCAN J1962 Pins 12, 13", &settings->pinChannel[kPins12_13]);
        // The configuration dialog writes the FTCAN name; a fresh entry only has the DWCAN one.
        if (!ReadNumber(entry, "FTCAN J1962 Pins 1, 9", &settings->pinChannel[kPins1_9]))
            ReadNumber(entry, "DWCAN J1962 Pins 1, 9", &settings->pinChannel[kPins1_9]);
        RegCloseKey(entry);
        if (settings->host.empty()) {
            *error = "the device entry has no IPAddress";
            return false;
        }
        ReadStoredCredentials(settings);
        return ResolveCredentials(std::getenv("BRIVET_USER"), std::getenv("BRIVET_PASSWORD"), settings, error);
    }
};

}  // namespace

std::unique_ptr<SettingsSource> MakePlatformSettings() { return std::make_unique<RegistrySettings>(); }

}  // namespace j2534d
