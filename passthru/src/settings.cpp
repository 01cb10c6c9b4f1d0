#include "settings.h"

#include <cstdlib>
#include <sstream>

namespace j2534d {

namespace {

std::string Trim(const std::string& s) {
    const size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return "";
    const size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

bool Number(const std::string& text, uint32_t* value) {
    if (text.empty()) return false;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (*end != '\0' || v > 0xFFFFFFFFull) return false;
    *value = static_cast<uint32_t>(v);
    return true;
}

}  // namespace

bool IsLoopbackHost(const std::string& host) {
    return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

bool ResolveCredentials(const char* envUser, const char* envPassword, DeviceSettings* settings, std::string* error) {
    if (envUser && *envUser) settings->user = envUser;
    if (settings->user.empty()) settings->user = DefaultUser();
    if (envPassword) settings->password = envPassword;
    if (settings->password.empty()) {
        if (!IsLoopbackHost(settings->host)) {
            *error = "no password for the device's server: set BRIVET_PASSWORD or store it in the credential store";
            return false;
        }
        settings->password = "brivet";
    }
    return true;
}

bool ParseSettingsText(const std::string& text, DeviceSettings* settings, std::string* error) {
    std::istringstream in(text);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        const std::string t = Trim(line);
        if (t.empty() || t[0] == '#') continue;
        const size_t eq = t.find('=');
        if (eq == std::string::npos) {
            *error = "line " + std::to_string(number) + ": expected Name = value";
            return false;
        }
        const std::string name = Trim(t.substr(0, eq));
        const std::string value = Trim(t.substr(eq + 1));
        uint32_t n = 0;
        auto bad = [&] {
            *error = "line " + std::to_string(number) + ": bad value for " + name;
            return false;
        };
        if (name == "IPAddress") {
            settings->host = value;
        } else if (name == "PortNum") {
            if (!Number(value, &n) || n == 0 || n > 65535) return bad();
            settings->port = static_cast<uint16_t>(n);
        } else if (name == "Logging") {
            if (!Number(value, &n)) return bad();
            settings->logging = n;
        } else if (name == "LoggingDirectory") {
            settings->loggingDirectory = value;
        } else if (name == "DWCAN J1962 Pins 6, 14" || name == "DWCAN J1962 Pins 3, 11" ||
                   name == "DWCAN J1962 Pins 12, 13" || name == "FTCAN J1962 Pins 1, 9" ||
                   name == "DWCAN J1962 Pins 1, 9") {
            if (!Number(value, &n) || n > 255) return bad();
            const PinPair pair = name.find("6, 14") != std::string::npos    ? kPins6_14
                                 : name.find("3, 11") != std::string::npos  ? kPins3_11
                                 : name.find("12, 13") != std::string::npos ? kPins12_13
                                                                            : kPins1_9;
            settings->pinChannel[pair] = n;
        } else if (name == "Password" || name == "User" || name == "UserName") {
            *error = "line " + std::to_string(number) + ": credentials do not belong in the settings file (use BRIVET_USER and BRIVET_PASSWORD)";
            return false;
        } else {
            *error = "line " + std::to_string(number) + ": unknown setting " + name;
            return false;
        }
    }
    return true;
}

}  // namespace j2534d
