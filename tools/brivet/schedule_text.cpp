// Schedule files: iterations, critical flag and one line per message.
#include "schedule_text.h"

#include <sstream>

namespace brivet {

namespace {

// Reads a schedule file line by line into a ScheduleText. ParseSchedule cuts the comment, splits
// the line into words and lets the first word choose between the iterations, the critical flag and
// a chN message entry; numbers go through Number32 or ParseNumber, the message through
// ParseFrameText. The first bad line ends the parse, and the caller's schedule is written only
// after the whole input has passed.
bool Number32(const std::string& token, uint32_t* value) {
    uint64_t v = 0;
    if (!ParseNumber(token, 0xFFFFFFFFu, &v)) return false;
    *value = static_cast<uint32_t>(v);
    return true;
}

}  // namespace

bool ParseSchedule(std::istream& in, ScheduleText* schedule, std::string* error) {
    ScheduleText s;
    bool sawIterations = false;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        const std::string where = "line " + std::to_string(number) + ": ";
        // '#' starts a comment at the start of a line or after blank space; inside
        // a word it is the ID#DATA of a message ("-#DATA" for one without header).
        for (size_t at = line.find('#'); at != std::string::npos; at = line.find('#', at + 1)) {
            // In "ch1 0 3 100 7E0#1003 # note" the first '#' follows a digit and stays; the second
            // follows a space, so the text is cut there.
            if (at == 0 || line[at - 1] == ' ' || line[at - 1] == '\t') {
                line.erase(at);
                break;
            }
        }
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string t; words >> t;) w.push_back(t);
        if (w.empty()) continue;
        if (w[0] == "iterations") {
            if (w.size() != 2 || !Number32(w[1], &s.iterations)) {
                *error = where + "expected: iterations N";
                return false;
            }
            // The flag is needed because iterations starts at 1, so the value alone cannot show
            // that a line already set it.
            if (sawIterations) {
                *error = where + "iterations given twice";
                return false;
            }
            sawIterations = true;
        } else if (w[0] == "critical") {
            if (w.size() != 1) {
                *error = where + "critical takes no value";
                return false;
            }
            s.critical = true;
        } else if (w[0].rfind("ch", 0) == 0) {
            ScheduleEntryText e;
            uint64_t channel = 0;
            // Zero needs its own test: ParseNumber is given only the upper limit, 255.
            if (!ParseNumber(std::string_view(w[0]).substr(2), 255, &channel) || channel == 0) {
                *error = where + "channel must be ch1..ch255";
                return false;
            }
            e.channel = static_cast<unsigned>(channel);
            // The ID#DATA part must be one word; a blank inside it makes a sixth word and fails
            // here.
            if (w.size() != 5) {
                *error = where + "expected: chN DELAY COUNT INTERVAL ID#DATA";
                return false;
            }
            if (!Number32(w[1], &e.delay) || !Number32(w[2], &e.count) || !Number32(w[3], &e.interval)) {
                *error = where + "DELAY, COUNT and INTERVAL must be numbers of 32 bits";
                return false;
            }
            std::string why;
            if (!ParseFrameText(w[4], &e.message, &why)) {
                *error = where + why;
                return false;
            }
            s.entries.push_back(std::move(e));
        } else {
            *error = where + "unknown instruction '" + w[0] + "'";
            return false;
        }
    }
    // Known only after the last line, so this message carries no line number.
    if (s.entries.empty()) {
        *error = "no message lines (chN DELAY COUNT INTERVAL ID#DATA)";
        return false;
    }
    *schedule = std::move(s);
    return true;
}

}  // namespace brivet
