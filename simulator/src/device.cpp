// The simulated device: its description, its configuration file and the
// server commands (registration and configuration).
#include <brivetsim/simulator.h>

#include <cstring>
#include <fstream>
#include <sstream>

namespace brivetsim {

namespace {

void PutText(std::vector<uint8_t>& out, size_t offset, const std::string& text, size_t width) {
    std::memcpy(out.data() + offset, text.data(), std::min(text.size(), width));
}

void Put16(std::vector<uint8_t>& out, size_t offset, uint16_t v) {
    out[offset] = static_cast<uint8_t>(v >> 8);
    out[offset + 1] = static_cast<uint8_t>(v);
}

void Put32(std::vector<uint8_t>& out, size_t offset, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[offset + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

std::string Trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    const auto e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

bool ParseNumber(const std::string& s, unsigned long max, unsigned long* out) {
    try {
        size_t used = 0;
        const unsigned long v = std::stoul(s, &used, 0);
        if (used != s.size() || v > max) return false;
        *out = v;
        return true;
    } catch (...) {
        return false;
    }
}

bool ParseChannel(const std::string& value, ChannelConfig* ch, std::string* error) {
    std::istringstream in(value);
    std::string token;
    while (in >> token) {
        const auto eq = token.find('=');
        if (eq == std::string::npos) {
            *error = "channel field without '=': " + token;
            return false;
        }
        const std::string key = token.substr(0, eq), v = token.substr(eq + 1);
        unsigned long n = 0;
        auto number = [&](unsigned long max) {
            if (ParseNumber(v, max, &n)) return true;
            *error = "bad number for channel field " + key + ": " + v;
            return false;
        };
        if (key == "name") ch->name = v;
        else if (key == "version") ch->version = v;
        else if (key == "security") ch->security = v;
        else if (key == "serial") ch->serial = v;
        else if (key == "mask") { if (!number(0xFFFFFFFFul)) return false; ch->headerMask = static_cast<uint32_t>(n); }
        else if (key == "datamax") { if (!number(0xFFFF)) return false; ch->dataMax = static_cast<uint16_t>(n); }
        else if (key == "datamin") { if (!number(0xFFFF)) return false; ch->dataMin = static_cast<uint16_t>(n); }
        else if (key == "extramax") { if (!number(0xFFFF)) return false; ch->extraMax = static_cast<uint16_t>(n); }
        else if (key == "extramin") { if (!number(0xFFFF)) return false; ch->extraMin = static_cast<uint16_t>(n); }
        else if (key == "type") { if (!number(0xFF)) return false; ch->type = static_cast<uint8_t>(n); }
        else if (key == "subtype") { if (!number(0xFF)) return false; ch->subtype = static_cast<uint8_t>(n); }
        else if (key == "number") { if (!number(0xFF)) return false; ch->number = static_cast<uint8_t>(n); }
        else if (key == "slot") { if (!number(0xFF)) return false; ch->slot = static_cast<uint8_t>(n); }
        else {
            *error = "unknown channel field: " + key;
            return false;
        }
    }
    if (ch->number == 0) {
        *error = "a channel needs number=1..255";
        return false;
    }
    return true;
}

}  // namespace

DeviceConfig DeviceConfig::Default() {
    DeviceConfig d;
    d.name = "Dravik Simulator";
    d.version = "5.0.0";
    d.serial = "DRV-SIM-0001";
    for (uint8_t i = 1; i <= 4; ++i) {
        ChannelConfig c;
        c.name = "CAN" + std::to_string(i);
        c.version = "1.0";
        c.security = "none";
        c.serial = "DRV-SIM-CAN" + std::to_string(i);
        c.headerMask = 0x14;  // 2- and 4-byte identifiers
        c.dataMax = 8;
        c.dataMin = 0;
        c.type = 1;
        c.subtype = i <= 2 ? 0 : 1;
        c.number = i;
        c.slot = static_cast<uint8_t>((i + 1) / 2);
        d.channels.push_back(c);
    }
    return d;
}

bool DeviceConfig::Load(const std::string& path, std::string* error) {
    std::ifstream in(path);
    if (!in) {
        *error = "cannot open " + path;
        return false;
    }
    DeviceConfig d;
    d.name = "Dravik Simulator";
    d.version = "5.0.0";
    d.serial = "DRV-SIM-0001";
    std::string line;
    int lineNo = 0;
    while (std::getline(in, line)) {
        ++lineNo;
        line = Trim(line);
        if (line.empty() || line[0] == '#') continue;
        const auto eq = line.find('=');
        if (eq == std::string::npos) {
            *error = path + ":" + std::to_string(lineNo) + ": expected key = value";
            return false;
        }
        const std::string key = Trim(line.substr(0, eq)), value = Trim(line.substr(eq + 1));
        if (key == "user") d.user = value;
        else if (key == "password") d.password = value;
        else if (key == "name") d.name = value;
        else if (key == "version") d.version = value;
        else if (key == "serial") d.serial = value;
        else if (key == "channel") {
            ChannelConfig c;
            std::string why;
            if (!ParseChannel(value, &c, &why)) {
                *error = path + ":" + std::to_string(lineNo) + ": " + why;
                return false;
            }
            d.channels.push_back(c);
        } else {
            *error = path + ":" + std::to_string(lineNo) + ": unknown key " + key;
            return false;
        }
    }
    if (d.channels.size() > 88) {
        *error = "at most 88 channels fit into a configuration response";
        return false;
    }
    *this = d;
    return true;
}

// Registration: 16-byte user, 32-byte password; answers the client id or refuses with code 11.
static Reply Register(Simulator& sim, const Request& req) {
    Reply r;
    if (req.DataSize() < 48) {
        r.code = 8;
        return r;
    }
    const char* data = reinterpret_cast<const char*>(req.Data());
    const std::string user(data, strnlen(data, 16));
    const std::string password(data + 16, strnlen(data + 16, 32));
    if (user != sim.Config().user || password != sim.Config().password) {
        r.code = 11;
        return r;
    }
    r.data.push_back(static_cast<uint8_t>(req.client));
    return r;
}

// Configuration: device texts, channel count and one 80-byte block per channel.
static Reply Configuration(Simulator& sim, const Request&) {
    const DeviceConfig& d = sim.Config();
    Reply r;
    r.data.assign(64 + 80 * d.channels.size(), 0);
    PutText(r.data, 0, d.name, 20);
    PutText(r.data, 20, d.version, 8);
    PutText(r.data, 28, d.serial, 20);
    r.data[48] = static_cast<uint8_t>(d.channels.size());
    for (size_t i = 0; i < d.channels.size(); ++i) {
        const ChannelConfig& c = d.channels[i];
        const size_t b = 64 + 80 * i;
        PutText(r.data, b + 0, c.name, 20);
        PutText(r.data, b + 20, c.version, 8);
        PutText(r.data, b + 28, c.security, 16);
        Put32(r.data, b + 44, c.headerMask);
        Put16(r.data, b + 48, c.dataMax);
        Put16(r.data, b + 50, c.dataMin);
        PutText(r.data, b + 52, c.serial, 20);
        r.data[b + 72] = c.type;
        r.data[b + 73] = c.subtype;
        r.data[b + 74] = c.number;
        r.data[b + 75] = c.slot;
        Put16(r.data, b + 76, c.extraMax);
        Put16(r.data, b + 78, c.extraMin);
    }
    return r;
}

void Simulator::InstallServerHandlers() {
    SetHandler(kDestServer, kCmdRegister, Register);
    SetHandler(kDestServer, kCmdConfig, Configuration);
}

}  // namespace brivetsim
