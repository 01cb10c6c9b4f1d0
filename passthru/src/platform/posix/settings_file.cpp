// Linux and other POSIX systems: the settings file and the environment.
//
//   J2534D_CONFIG      the settings file (default $XDG_CONFIG_HOME/dravik/j2534d.conf,
//                      else ~/.config/dravik/j2534d.conf); "Name = value" lines with
//                      the device entry's value names
//   J2534D_IPADDRESS   overrides IPAddress;  J2534D_PORTNUM overrides PortNum
//   BRIVET_USER        the server's user (default "brivet")
//   BRIVET_PASSWORD    the server's password (needed unless the device is on loopback)
#include "../../settings.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace j2534d {

namespace {

class FileSettings : public SettingsSource {
public:
    bool Load(DeviceSettings* settings, std::string* error) override {
        std::string path;
        if (const char* p = std::getenv("J2534D_CONFIG"); p && *p) {
            path = p;
        } else if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) {
            path = std::string(x) + "/dravik/j2534d.conf";
        } else if (const char* h = std::getenv("HOME"); h && *h) {
            path = std::string(h) + "/.config/dravik/j2534d.conf";
        }
        std::ifstream in(path);
        if (in) {
            std::stringstream text;
            text << in.rdbuf();
            if (!ParseSettingsText(text.str(), settings, error)) {
                *error = *error + " in " + path;
                return false;
            }
        }
        if (const char* ip = std::getenv("J2534D_IPADDRESS"); ip && *ip) settings->host = ip;
        if (const char* port = std::getenv("J2534D_PORTNUM"); port && *port) {
            if (!ParseSettingsText(std::string("PortNum = ") + port, settings, error)) return false;
        }
        if (settings->host.empty()) {
            *error = "no device address: write IPAddress in " + (path.empty() ? std::string("J2534D_CONFIG") : path) +
                     " or set J2534D_IPADDRESS";
            return false;
        }
        return ResolveCredentials(std::getenv("BRIVET_USER"), std::getenv("BRIVET_PASSWORD"), settings, error);
    }
};

}  // namespace

std::unique_ptr<SettingsSource> MakePlatformSettings() { return std::make_unique<FileSettings>(); }

}  // namespace j2534d
