#pragma once
// Where the pass-thru library gets the device's address, its channel choices,
// its logging options and the credentials of the device's server. The
// platform decides where they live (the registry entry the utility keeps on
// Windows, a file and the environment on Linux); the logic only sees this record.

#include <cstdint>
#include <memory>
#include <string>

namespace j2534d {

// The J1962 pin pairs that can carry a CAN bus, in the order of DeviceSettings::pinChannel.
enum PinPair : unsigned { kPins6_14 = 0, kPins3_11 = 1, kPins12_13 = 2, kPins1_9 = 3, kPinPairs = 4 };

// Logging word bits.
constexpr uint32_t kLogError = 0x1;
constexpr uint32_t kLogTrace = 0x2;
constexpr uint32_t kLogData = 0x4;
constexpr uint32_t kLogAppend = 0x80000000u;

struct DeviceSettings {
    std::string host;
    uint16_t port = 7000;
    // The device channel that carries the bus on each pin pair (0: none).
    uint32_t pinChannel[kPinPairs] = {1, 2, 3, 4};
    uint32_t logging = 0;
    std::string loggingDirectory;
    std::string user;
    std::string password;
};

class SettingsSource {
public:
    virtual ~SettingsSource() = default;
    // Fills *settings; false with a reason in *error when the device cannot be used.
    virtual bool Load(DeviceSettings* settings, std::string* error) = 0;
};

// The platform's source: the device entry and the credential store on Windows,
// the settings file and the environment elsewhere.
std::unique_ptr<SettingsSource> MakePlatformSettings();

// ---- portable pieces the platform sources share ----

// The device server's user when none is configured.
inline const char* DefaultUser() { return "brivet"; }
// Whether host is a loopback address: an IPv4 address in 127.0.0.0/8 or the IPv6
// address ::1 (parsed, in canonical dotted or hexadecimal form), or the name
// "localhost" exactly. The only place where a missing password falls back to
// the simulator's own.
bool IsLoopbackHost(const std::string& host);
// Completes the credentials: BRIVET_USER / BRIVET_PASSWORD values (null when
// unset) win over what the store gave; without any password, a loopback device
// gets the simulator's "brivet". False with *error when no password is found.
bool ResolveCredentials(const char* envUser, const char* envPassword, DeviceSettings* settings, std::string* error);
// Reads "Name = value" lines with the device entry's value names (IPAddress,
// PortNum, Logging, LoggingDirectory, "DWCAN J1962 Pins 6, 14", ...). A '#' at
// the start of a line or after a blank starts a comment; a leading UTF-8
// byte-order mark is skipped; numbers are decimal (leading zeros too) or
// hexadecimal after "0x". Credentials are refused: they never sit in a settings file.
bool ParseSettingsText(const std::string& text, DeviceSettings* settings, std::string* error);

}  // namespace j2534d
