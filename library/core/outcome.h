#pragma once
// How an operation inside the library ended, as a value: the status code and
// text that the object reporting it takes over. Internal; not installed.

#include <cstdint>
#include <string>
#include <utility>

#include <zrbrivet/status.h>

namespace zrbrivet::detail {

struct Outcome {
    unsigned int code = zrStatus::OK;
    std::string text;

    bool Ok() const { return code == zrStatus::OK; }
    static Outcome Success() { return Outcome{}; }
    static Outcome Failure(unsigned int code, std::string text) { return Outcome{code, std::move(text)}; }
};

// How the write of one frame ended. Handed: another sender's write took the
// frame along (only for a caller that then waits for its response).
enum class SendResult : std::uint8_t { Sent, Handed, NotActive, TimedOut, NoBuffers, Lost };

}  // namespace zrbrivet::detail
