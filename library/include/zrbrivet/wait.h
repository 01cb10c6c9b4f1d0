#pragma once
// A receive that waits by itself: zrBrivet::WaitFrame waits for the next
// frame up to its own time-out, or until another thread stops it, and returns
// how it ended as a value. It leaves the session's last-operation status alone,
// so that a thread that waits for traffic never overwrites the status another
// thread's command is about to read.

#include <memory>
#include <string>

#include <zrbrivet/export.h>

class zrFrame;

namespace zrbrivet::detail {
struct StopState;
}

// How a waiting receive ended.
enum class zrWaitEnd : unsigned char {
    Frame,     // a frame is in the caller's object
    TimedOut,  // none came within the time-out
    Stopped,   // zrWaitStop::Stop was called
    Lost,      // no frame can come any more: the session ended or its connection was lost
    Report,    // the receive thread reported something (text); frames may still come
    Refused,   // the call's arguments were refused (code and text say why)
};

struct zrWaitOutcome {
    zrWaitEnd end = zrWaitEnd::TimedOut;
    // The status the same failure would have left for GetLastOpStatus, and its text.
    unsigned int code = 0;
    std::string text;
    bool Got() const { return end == zrWaitEnd::Frame; }
};

// A time-out of no limit.
constexpr unsigned int zrWaitForever = 0xFFFFFFFFu;

// Ends waits from another thread. Stop wakes the wait in progress with
// Stopped, and every later wait given this object returns Stopped at once
// until Reset. One wait at a time per object.
class ZRBRIVET_API zrWaitStop {
public:
    zrWaitStop();
    ~zrWaitStop();
    zrWaitStop(const zrWaitStop&) = delete;
    zrWaitStop& operator=(const zrWaitStop&) = delete;

    void Stop();
    void Reset();
    bool Stopped() const;

private:
    friend class zrBrivet;
    std::shared_ptr<zrbrivet::detail::StopState> m_state;
};

// Takes a session's traffic on its receive thread, as each frame arrives: for
// a consumer that passes frames on at once (a bridge, say), one hand-over
// fewer than a thread of its own in WaitFrame. Set with zrBrivet::SetListener.
//
// The calls run on the receive thread (OnEnd may run on the thread that ends
// the session), one at a time. They must return soon, and must not call what
// waits for the device (a command, a receive that waits), SetListener or
// EndSession: the device's answers come in on the thread they hold.
class zrFrameListener {
public:
    // A frame that no waiting receive takes (responses belong to their
    // commands and are never offered). True: the listener has it, and it is
    // not queued; false: it is queued as it would be without a listener.
    virtual bool OnFrame(const zrFrame& frame) = 0;
    // The receive thread's report (end Report; frames may still come), or the
    // end of the session (end Lost, once a session, also when EndSession ends
    // it), as WaitFrame would have returned it. A report told here is no
    // longer there for the next receive.
    virtual void OnEnd(const zrWaitOutcome& outcome) = 0;

protected:
    ~zrFrameListener() = default;
};
