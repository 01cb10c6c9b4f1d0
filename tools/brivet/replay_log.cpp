// Reading candump logs for `brivet play`.
#include "replay_log.h"

#include <string_view>

namespace brivet {

namespace {

// Turns a candump log into timed bus frames, one line at a time. Each round of Read's loop takes
// one line into a fixed buffer and passes over those without a leading '('; the rest are split
// into words, the time is parsed and the frame text is handed to ParseFrameText. Error and remote
// frames are recognised before that call and only counted. ReadReplayLog repeats Read until the
// end or the first error and collects the frames. The word views point into the reader's line
// buffer, so they hold only until the next line is read.
constexpr uint32_t kErrorFlag = 0x20000000;

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// "(1715000000.123456)": seconds and up to six digits of fraction (more are cut).
bool ParseTime(std::string_view text, int64_t* us) {
    if (text.size() < 3 || text.front() != '(' || text.back() != ')') return false;
    text = text.substr(1, text.size() - 2);
    const size_t dot = text.find('.');
    const std::string_view whole = text.substr(0, dot);
    // Twelve digits keep the result in 64 bits: 999999999999 seconds times 1000000 is just under
    // 10^18, and int64_t holds about 9.2 * 10^18.
    if (whole.empty() || whole.size() > 12) return false;
    int64_t seconds = 0;
    for (char c : whole) {
        if (c < '0' || c > '9') return false;
        seconds = seconds * 10 + (c - '0');
    }
    int64_t fraction = 0;
    if (dot != std::string_view::npos) {
        const std::string_view digits = text.substr(dot + 1);
        if (digits.empty()) return false;
        int scale = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') return false;
            // Digits past the sixth are still checked but no longer change the value.
            if (scale < 6) {
                fraction = fraction * 10 + (c - '0');
                ++scale;
            }
        }
        // A short fraction is padded to microseconds: ".5" gives 5 with scale 1, then five more
        // zeros make 500000.
        for (; scale < 6; ++scale) fraction *= 10;
    }
    *us = seconds * 1000000 + fraction;
    return true;
}

// The words of a line, split at spaces and tabs.
std::vector<std::string_view> Words(std::string_view line) {
    std::vector<std::string_view> words;
    size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
        size_t end = at;
        while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
        if (end > at) words.push_back(line.substr(at, end - at));
        at = end;
    }
    return words;
}

}  // namespace

ReplayReader::ReplayReader(std::istream& in) : m_in(in), m_line(kMaxLogLine + 1, '\0') {}

ReplayReader::Next ReplayReader::Read(LoggedFrame* out, std::string* error) {
    for (;;) {
        // m_number moves on only once a line is read whole, so errors about the current line use
        // this next number.
        const size_t number = m_number + 1;
        const auto fail = [&](const std::string& why) {
            *error = "line " + std::to_string(number) + ": " + why;
            return Next::Error;
        };
        m_in.getline(m_line.data(), static_cast<std::streamsize>(m_line.size()));
        if (m_in.bad()) {
            readFailed = true;
            *error = "reading failed after line " + std::to_string(m_number);
            return Next::Error;
        }
        const size_t got = static_cast<size_t>(m_in.gcount());
        if (m_in.fail()) {
            // A final line without a newline sets eof but not fail; the call after it fails with
            // nothing taken and ends here.
            if (m_in.eof() && got == 0) return Next::End;
            // The buffer filled before the line's end.
            return fail("longer than " + std::to_string(kMaxLogLine) + " characters");
        }
        m_number = number;
        // gcount counts the newline when one was taken (not at the end of the input).
        std::string_view text(m_line.data(), m_in.eof() ? got : got - 1);
        if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
        if (text.empty() || text[0] != '(') {
            if (m_in.eof()) return Next::End;
            continue;
        }
        // Time, interface, frame; candump -l may add a direction flag (T/R) after the frame.
        const std::vector<std::string_view> words = Words(text);
        if (words.size() < 3 || words.size() > 4) return fail("not a candump log line: (TIME) INTERFACE ID#DATA");
        LoggedFrame f;
        f.line = number;
        if (!ParseTime(words[0], &f.timeUs)) return fail("bad time '" + Visible(words[0]) + "'");
        f.interface = std::string(words[1]);
        const std::string_view frame = words[2];
        const size_t hash = frame.find('#');
        if (hash == std::string_view::npos) return fail("'" + Visible(frame) + "' is no ID#DATA");
        const std::string_view id = frame.substr(0, hash);
        if (id.size() == 8 && IsHex(id[0])) {
            const char c = id[0];
            const int top = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
            // The first of eight digits holds bits 28 to 31, so '2' becomes 0x20000000 and matches
            // the flag, while '1' becomes 0x10000000 and does not.
            if ((static_cast<uint32_t>(top) << 28) & kErrorFlag) {
                ++errorFrames;
                continue;
            }
        }
        if (frame.size() > hash + 1 && (frame[hash + 1] == 'R' || frame[hash + 1] == 'r')) {
            ++remoteFrames;
            continue;
        }
        std::string why;
        if (!ParseFrameText(frame, &f.message, &why)) return fail("'" + Visible(frame) + "': " + why);
        *out = std::move(f);
        return Next::Frame;
    }
}

bool ReadReplayLog(std::istream& in, ReplayLog* log, std::string* error) {
    *log = ReplayLog{};
    ReplayReader reader(in);
    LoggedFrame f;
    for (;;) {
        const ReplayReader::Next next = reader.Read(&f, error);
        // Copied after every Read, so that the counts are right on an error too.
        log->remote = reader.remoteFrames;
        log->error = reader.errorFrames;
        if (next == ReplayReader::Next::End) return true;
        if (next == ReplayReader::Next::Error) return false;
        // f can be reused after the move because Read assigns the whole frame before it returns
        // Frame.
        log->frames.push_back(std::move(f));
    }
}

}  // namespace brivet
