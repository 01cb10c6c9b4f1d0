// The session, the channel look-up and the error reporting of one brivet run.
#include "tool.h"

#include "frame_text.h"
#include "net_reason.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

namespace brivet {

CLI::App* AddSubcommand(CLI::App& app, const std::string& name, const std::string& description) {
    return app.add_subcommand(name, description);
}

// Works on the end only: "Connect failed: " becomes "Connect failed", so text can follow it
// without a doubled separator.
std::string Trim(std::string text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == ':' || text.back() == '.')) text.pop_back();
    return text;
}

std::string HostPort(const std::string& host, unsigned port) {
    const std::string p = ":" + std::to_string(port);
    return host.find(':') == std::string::npos ? host + p : "[" + host + "]" + p;
}

std::string TextField(std::string text) {
    const size_t nul = text.find('\0');
    if (nul != std::string::npos) text.resize(nul);
    return text;
}

// Eight digits are the minimum, not a limit: a larger value prints up to 16, which with "0x" and
// the NUL takes 19 of the 24 bytes.
std::string Hex32(uint64_t v) {
    char s[24];
    std::snprintf(s, sizeof s, "0x%08llX", static_cast<unsigned long long>(v));
    return s;
}

std::string SystemReason(int error) { return error == 0 ? std::string() : std::string(": ") + std::strerror(error); }

namespace {

// "2 or 4", "1, 2 or 4".
std::string Alternatives(const std::vector<size_t>& values) {
    std::string text;
    for (size_t i = 0; i < values.size(); ++i) {
        // The last value is joined by "or", those before it by commas: for 1, 2 and 4, i = 1 adds
        // ", " and i = 2 adds " or ".
        if (i > 0) text += i + 1 == values.size() ? " or " : ", ";
        text += std::to_string(values[i]);
    }
    return text;
}

}  // namespace

// Tests the identifier first, then the data, then the extra bytes, and stops at the first that
// does not fit. *what is written only when the result is false.
bool Carries(const zrChannel& ch, const BusMessage& m, std::string* what) {
    std::vector<size_t> headers;
    size_t length = 0;
    for (bool h = ch.GetFirstValidHeaderLength(&length); h; h = ch.GetNextValidHeaderLength(&length))
        headers.push_back(length);
    // The length has to be one in the channel's list, not merely within a range. A message without
    // identifier has length 0 and passes only if the list contains 0.
    if (std::find(headers.begin(), headers.end(), m.header.size()) == headers.end()) {
        *what = m.header.empty() ? "a message without identifier" : "a " + std::to_string(m.header.size()) + "-byte identifier";
        *what += headers.empty() ? " (it takes none)" : " (it takes " + Alternatives(headers) + " bytes)";
        return false;
    }
    unsigned short dataMin = 0, dataMax = 0, extraMin = 0, extraMax = 0;
    ch.GetDataMinLen(&dataMin);
    ch.GetDataMaxLen(&dataMax);
    ch.GetExtraMinLen(&extraMin);
    ch.GetExtraMaxLen(&extraMax);
    // Returns true for a length that does not fit, with both limits included in the range, and
    // words the reason for the caller.
    const auto outside = [what](size_t n, unsigned short lo, unsigned short hi, const char* kind) {
        if (n >= lo && n <= hi) return false;
        *what = std::to_string(n) + " " + kind + " bytes (it takes " + std::to_string(lo) + " to " + std::to_string(hi) + ")";
        return true;
    };
    // The && skips the extra bytes once the data has failed, so the first reason in *what is not
    // overwritten.
    return !outside(m.data.size(), dataMin, dataMax, "data") && !outside(m.extra.size(), extraMin, extraMax, "extra");
}

std::string Tool::NotBrivet(const std::string& detail) const {
    // A Brivet frame is never longer than its buffer: a length beyond it is some other protocol's text.
    const bool oversized = detail.find("exceeds the receive buffer") != std::string::npos;
    // No connection came about, so there is no server whose protocol could be judged.
    if (detail.rfind("Connect failed", 0) == 0 || detail.rfind("Unable to connect", 0) == 0) return {};
    // A Brivet server waits for the client's registration; one that speaks first is something else.
    const std::string first = net::FirstBytes(m_global.host, m_global.port, std::min(m_global.timeout, 1000u), 64);
    // A silent server proves nothing by itself; only the oversized length seen earlier still
    // speaks against it.
    if (first.empty()) return oversized ? ": its answer is no Brivet frame" : "";
    // Only the first line is quoted: "220 ready\r\n" gives "220 ready". An answer that starts with
    // a line break leaves this empty and is shown as bytes instead.
    std::string line = first.substr(0, first.find_first_of("\r\n"));
    // Printable ASCII only, so a foreign server's control characters do not reach the user's
    // terminal.
    const bool text = !line.empty() && std::all_of(line.begin(), line.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
    if (text) return ": it began with \"" + line.substr(0, 48) + "\"";
    const auto* bytes = reinterpret_cast<const uint8_t*>(first.data());
    return ": it began with the bytes " + HexText(bytes, std::min<size_t>(first.size(), 8), " ");
}

// Ends a session that is still open, so an action may return early on an error without closing it.
Tool::~Tool() {
    if (m_session.SessionActive()) m_session.EndSession(true);
}

int Tool::Fail(const std::string& what, const zrBrivetLibObject& object) {
    unsigned int code = 0;
    char text[128] = {};
    // One byte less than the buffer, which starts zeroed, so the text is always terminated.
    object.GetLastOpStatus(&code, text, sizeof text - 1);
    return Fail(what, code, text);
}

int Tool::Fail(const std::string& what, unsigned int code, const std::string& text) {
    m_io.err << "brivet: " << what << ": status " << code << ": " << Trim(text) << "\n";
    return kExitStatus;
}

int Tool::Usage(const std::string& text) {
    m_io.err << "brivet: " << text << "\n";
    return kExitUsage;
}

int Tool::FileError(const std::string& text) {
    m_io.err << "brivet: " << text << "\n";
    return kExitFile;
}

// Returns true with the session running. Otherwise the message has been printed and *code set, so
// the caller only has to return it.
bool Tool::Open(int* code) {
    std::string password;
    const std::string prompt = "Password for " + m_global.user + "@" + HostPort(m_global.host, m_global.port) + ": ";
    if (!m_io.password || !m_io.password(prompt, &password)) {
        *code = Usage("no password: set BRIVET_PASSWORD or run on a terminal");
        return false;
    }
    m_session.SetTimeout(m_global.timeout);
    if (!m_session.BeginSession(m_global.host, m_global.user, password, zrNode::Client,
                                static_cast<unsigned short>(m_global.port))) {
        // Read before anything else is tried, since the status belongs to the failed start and
        // decides how it is reported.
        unsigned int status = 0;
        char text[128] = {};
        m_session.GetLastOpStatus(&status, text, sizeof text - 1);
        std::string detail = Trim(text);
        // The library says only that the connection failed; the system knows why.
        if (status == zrStatus::LibraryFailure &&
            (detail.rfind("Connect failed", 0) == 0 || detail.rfind("Unable to connect", 0) == 0)) {
            const std::string reason = net::ConnectFailureReason(m_global.host, m_global.port, m_global.timeout);
            if (!reason.empty()) detail += " (" + reason + ")";
        }
        const std::string where = "connecting to " + HostPort(m_global.host, m_global.port);
        // A refused login shows that the server does speak Brivet, so it is not examined further
        // and the plain status is reported.
        const std::string stranger = status == zrStatus::AuthorizationFailed ? std::string() : NotBrivet(detail);
        if (!stranger.empty()) {
            m_io.err << "brivet: " << where << ": the server there does not speak Brivet" << stranger
                     << " (check --host and --port; the library: status " << status << ": " << detail << ")\n";
            *code = kExitStatus;
            return false;
        }
        *code = Fail(where, status, detail);
        return false;
    }
    return true;
}

// The loop loads each record into *channel itself, so it holds the wanted channel only when the
// result is true. Device numbers fit one byte, so a number above 255 matches none.
bool Tool::Channel(unsigned number, zrChannel* channel, int* code) {
    std::vector<unsigned> present;
    for (bool more = m_session.GetFirstChannel(channel); more; more = m_session.GetNextChannel(channel)) {
        unsigned char id = 0;
        channel->GetNodeId(&id);
        if (id == number) return true;
        present.push_back(id);
    }
    unsigned int status = 0;
    // The loop ends both at the end of the list and on a failed read. Unavailable is taken as the
    // end, which means the channel is not there; any other status is reported as a read failure.
    m_session.GetLastOpStatus(&status, nullptr);
    if (status != zrStatus::Unavailable) {
        *code = Fail("reading the channel list", m_session);
        return false;
    }
    std::string have;
    for (unsigned p : present) have += (have.empty() ? "" : " ") + ChannelName(p);
    *code = Fail(ChannelName(number), zrStatus::InvalidChannel,
                 std::string(zrBrivetLibObject::StatusTableText(zrStatus::InvalidChannel)) +
                     " (the device has " + (have.empty() ? "none" : have) + ")");
    return false;
}

// Sends the command once, then reads responses until its own arrives, an error occurs or the time
// is up. *answer is changed only on success, *code only on failure.
bool Tool::Command(unsigned char service, unsigned char id, const std::vector<uint8_t>& data, const std::string& what,
                   std::vector<uint8_t>* answer, int* code, const std::function<std::string(unsigned int)>& hint) {
    // The context of the commands the tool sends itself.
    constexpr unsigned char kContext = 0xB7;
    using Clock = std::chrono::steady_clock;
    zrBrivetNode node;
    node.SetNodeType(service);
    node.SetNodeId(0);
    zrCmdFrame cmd;
    cmd.SetCmdID(id);
    cmd.SetContext(kContext);
    if (!cmd.SetCmdData(data.data(), data.size())) {
        *code = Fail(what, cmd);
        return false;
    }
    if (!m_session.SendFrame(&cmd, node)) {
        *code = Fail(what, m_session);
        return false;
    }
    // Bounds the loop as a whole: without it, a steady flow of responses to other commands could
    // keep it going for good. The steady clock is not affected by changes to the system time.
    const auto until = Clock::now() + std::chrono::milliseconds(m_global.timeout);
    for (;;) {
        zrRespFrame resp;
        if (!m_session.RecvFrame(&resp, false)) {
            *code = Fail(what, m_session);
            return false;
        }
        unsigned char cmdId = 0, context = 0;
        resp.GetCmd(&cmdId);
        resp.GetContext(&context);
        // Both must match, because another client's command with the same id may be answered
        // meanwhile. Other responses are dropped.
        if (cmdId == id && context == kContext) {
            unsigned int rc = 0;
            resp.GetReturnCode(&rc);
            if (rc != 0) {
                // The table may have no entry for a device's own code; the null test supplies a
                // general text for it.
                const char* table = zrBrivetLibObject::StatusTableText(rc);
                std::string text = table ? table : "device return code";
                // The hint is optional, and calling an empty std::function would throw.
                const std::string why = hint ? hint(rc) : std::string();
                if (!why.empty()) text += " (" + why + ")";
                *code = Fail(what, rc, text);
                return false;
            }
            // Sized for the largest body first, then cut to the bytes received; a response without
            // data leaves it empty.
            answer->assign(zrFrame::kMaxBody, 0);
            size_t got = 0;
            resp.GetRespData(answer->data(), answer->size(), &got);
            answer->resize(got);
            return true;
        }
        // Tested only after a response that did not match, so the right one is still accepted when
        // it is read after the deadline.
        if (Clock::now() >= until) {
            *code = Fail(what, zrStatus::TimedOut, zrBrivetLibObject::StatusTableText(zrStatus::TimedOut));
            return false;
        }
    }
}

}  // namespace brivet
