// Windows: the device entry that the registration utility keeps under
// HKLM\Software\PassThruSupport.04.04 (in the registry view of this DLL's
// bitness), and the credentials from the Windows Credential Manager (generic
// credential "Korvane Dravik") or from BRIVET_USER / BRIVET_PASSWORD.
//
// Also the Windows connection probe of net_reason.h (Windows Sockets).
#include "../../net_reason.h"
#include "../../settings.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <wincred.h>

#include <cctype>
#include <cstdlib>
#include <string>

namespace j2534d {

namespace {

constexpr char kRoot[] = "Software\\PassThruSupport.04.04";
constexpr char kCredentialTarget[] = "Korvane Dravik";

// Returns false for a missing value, one of another type or one too long for the buffer, and
// leaves *out untouched then, so a caller's earlier value survives. The text is taken as stored:
// references to environment variables in a REG_EXPAND_SZ value are not expanded.
bool ReadText(HKEY key, const char* name, std::string* out) {
    char buffer[5000];
    // One byte is held back for the terminator, because the registry may hold a string without
    // one.
    DWORD size = sizeof buffer - 1;
    DWORD type = 0;
    if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) != ERROR_SUCCESS) return false;
    if (type != REG_SZ && type != REG_EXPAND_SZ) return false;
    // size is now the number of bytes stored, so "abc" gives 3 or, with its own terminator, 4; the
    // zero lands just after them in either case.
    buffer[size < sizeof buffer ? size : sizeof buffer - 1] = '\0';
    *out = buffer;
    return true;
}

// Like ReadText, writes *out only on success; Load relies on this to try a second name for the
// same setting.
bool ReadNumber(HKEY key, const char* name, uint32_t* out) {
    DWORD value = 0, size = sizeof value, type = 0;
    if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS) return false;
    if (type != REG_DWORD) return false;
    *out = value;
    return true;
}

// The subkey whose Vendor is "Korvane" and Name "Dravik", as applications find it.
HKEY FindEntry() {
    // The entry returned is an open key that the caller must close; null means that no subkey
    // matched or the root could not be opened.
    HKEY root = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kRoot, 0, KEY_READ, &root) != ERROR_SUCCESS) return nullptr;
    char name[256];
    for (DWORD i = 0;; ++i) {
        // Set again on each pass: RegEnumKeyExA replaces it with the length of the name found, and
        // a longer name after a short one would otherwise fail and end the search.
        DWORD length = sizeof name;
        if (RegEnumKeyExA(root, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        HKEY entry = nullptr;
        // A subkey that cannot be opened is passed over, so it does not hide a matching one after
        // it.
        if (RegOpenKeyExA(root, name, 0, KEY_READ, &entry) != ERROR_SUCCESS) continue;
        std::string vendor, device;
        if (ReadText(entry, "Vendor", &vendor) && ReadText(entry, "Name", &device) && vendor == "Korvane" &&
            device == "Dravik") {
            // The entry's handle stays valid after its parent is closed.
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
    // The blob has a length and no promised terminator, so the password is built from the byte
    // count.
    if (credential->CredentialBlob && credential->CredentialBlobSize > 0)
        settings->password.assign(reinterpret_cast<const char*>(credential->CredentialBlob), credential->CredentialBlobSize);
    // Frees the user name and the blob along with the structure, so both are copied out first.
    CredFree(credential);
}

class RegistrySettings : public SettingsSource {
public:
    bool Load(DeviceSettings* settings, std::string* error) override {
        HKEY entry = FindEntry();
        if (!entry) {
            *error = "no Korvane Dravik entry in PassThruSupport.04.04: run DravikConfig";
            return false;
        }
        // Results are ignored here and for the optional values below: what is absent keeps the
        // value settings came with. Only the address is required, checked once the key is closed.
        ReadText(entry, "IPAddress", &settings->host);
        uint32_t port = 0;
        // The range is checked before narrowing: 70000 would otherwise become port 4464.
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
            *error = "no device address: the Korvane Dravik entry has no IPAddress";
            return false;
        }
        ReadStoredCredentials(settings);
        return ResolveCredentials(std::getenv("BRIVET_USER"), std::getenv("BRIVET_PASSWORD"), settings, error);
    }
};

}  // namespace

std::unique_ptr<SettingsSource> MakePlatformSettings() { return std::make_unique<RegistrySettings>(); }

namespace {

// The reasons a connection usually fails, worded as on other systems; the
// system's text for any other.
std::string SocketErrorText(int error) {
    switch (error) {
        case WSAECONNREFUSED: return "connection refused";
        case WSAETIMEDOUT: return "connection timed out";
        case WSAENETUNREACH: return "network is unreachable";
        case WSAEHOSTUNREACH: return "no route to host";
        case WSAEHOSTDOWN: return "host is down";
        case WSAEADDRNOTAVAIL: return "cannot assign requested address";
        case WSAEACCES: return "permission denied";
        case WSAHOST_NOT_FOUND: return "name or service not known";
        case WSATRY_AGAIN: return "temporary failure in name resolution";
        default: break;
    }
    char text[256] = {};
    // Inserts are ignored because no arguments are passed for placeholders in the system's text.
    // On failure n is 0, which leads to the numbered text below.
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                   static_cast<DWORD>(error), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), text,
                                   sizeof text, nullptr);
    std::string s(text, n);
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '.')) s.pop_back();
    if (s.empty()) return "Windows Sockets error " + std::to_string(error);
    // Lowers a capital only before a small letter: "The" becomes "the", while "IP" stays.
    if (s.size() > 1 && std::isupper(static_cast<unsigned char>(s[0])) && std::islower(static_cast<unsigned char>(s[1])))
        s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
    return s;
}

}  // namespace

// Makes one trial TCP connection and closes it without sending anything. An empty result means
// that it connected or that Windows Sockets could not start. timeoutMs bounds the wait for the
// connection, not the name lookup before it.
std::string ConnectFailureReason(const std::string& host, uint16_t port, unsigned timeoutMs) {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return "";
    // As the session connects: an IPv6 address over IPv6, anything else over IPv4.
    in6_addr v6{};
    addrinfo hints{};
    hints.ai_family = inet_pton(AF_INET6, host.c_str(), &v6) == 1 ? AF_INET6 : AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // The lookup's error codes are Windows Sockets codes too, so SocketErrorText serves both. Only
    // the first address found is tried.
    int error = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (error == 0) {
        const SOCKET s = socket(found->ai_family, SOCK_STREAM, IPPROTO_TCP);
        if (s == INVALID_SOCKET) {
            error = WSAGetLastError();
        } else {
            u_long nonBlocking = 1;
            // Non-blocking, so that connect returns at once and select applies the caller's
            // timeout.
            ioctlsocket(s, FIONBIO, &nonBlocking);
            if (connect(s, found->ai_addr, static_cast<int>(found->ai_addrlen)) == SOCKET_ERROR) {
                error = WSAGetLastError();
                // The attempt is still under way; any other error is already the final reason.
                if (error == WSAEWOULDBLOCK) {
                    fd_set writable, failed;
                    FD_ZERO(&writable);
                    // Windows reports a failed connection in the exception set, not the writable
                    // one; without it a refusal would look like a timeout.
                    FD_ZERO(&failed);
                    FD_SET(s, &writable);
                    FD_SET(s, &failed);
                    // Splits milliseconds into seconds and microseconds: 2500 becomes 2 and
                    // 500000.
                    timeval tv{static_cast<long>(timeoutMs / 1000), static_cast<long>(timeoutMs % 1000) * 1000};
                    const int ready = select(0, nullptr, &writable, &failed, &tv);
                    int length = sizeof error;
                    // When select reports the socket, SO_ERROR replaces WSAEWOULDBLOCK in error
                    // with the outcome, 0 if connected.
                    if (ready == 0) error = WSAETIMEDOUT;
                    else if (ready == SOCKET_ERROR) error = WSAGetLastError();
                    else if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0)
                        error = WSAGetLastError();
                }
            }
            closesocket(s);
        }
        freeaddrinfo(found);
    }
    WSACleanup();
    return error == 0 ? std::string() : SocketErrorText(error);
}

}  // namespace j2534d
