// Transmit schedules on the device's scheduler, and the copies of the running
// ones that the session keeps to answer ScheduleActive and to run the
// completion callbacks.
#include <zrbrivet/session.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <thread>

#include "core/frame_access.h"
#include "core/session_state.h"
#include "core/wire.h"
#include "services/schedule_book.h"
#include "services/service_command.h"

using zrbrivet::detail::FrameAccess;
using zrbrivet::wire::Be32;
using zrbrivet::wire::PutBe32;
using zrbrivet::detail::RunServiceCommand;
using zrbrivet::detail::ServiceCommand;
using zrbrivet::detail::SessionAccess;
using zrbrivet::detail::ScheduleBook;
using zrbrivet::detail::SessionState;

namespace {

constexpr unsigned char kCmdInit = 0x01;
constexpr unsigned char kCmdScheduleTx = 0x70;
constexpr unsigned char kCmdScheduleKill = 0x71;
constexpr unsigned char kCmdScheduleReplace = 0x72;
constexpr size_t kMaxCommandData = 7180;
// Bounds the ids remembered for each waiting start.
constexpr size_t kMaxUnclaimed = 64;

ServiceCommand SchedulerCommand(unsigned char id, const char* name) {
    ServiceCommand c;
    c.dest = zrNode::Scheduler;
    c.destChannel = 0;
    c.id = id;
    c.name = name;
    return c;
}

bool NoSchedule(zrBrivet& s) {
    SessionAccess::SetStatus(s, zrStatus::InvalidParameter, "No schedule given: ");
    return false;
}

}  // namespace

namespace zrbrivet::detail {

// Threads that come here together for the first time still get one book, because call_once lets
// one of them build it while the others wait.
ScheduleBook& Schedules(zrBrivet& session) {
    SessionState& st = SessionAccess::State(session);
    std::call_once(st.scheduleBookMade, [&st] {
        auto book = std::make_shared<ScheduleBook>();
        // The receiver gets a plain pointer; the shared pointer stored on the next line is what
        // keeps the book alive.
        st.receiver.ObserveBeforeQueue(book.get());
        st.scheduleBook = std::move(book);
    });
    return *static_cast<ScheduleBook*>(st.scheduleBook.get());
}

// An ended id takes one of two ways: if a copy is kept, it is removed and its callback run; if
// not, the id is noted for every start still waiting for its answer. The search and the noting
// share one lock, so a start cannot slip in between.
const char* ScheduleBook::OnFrame(const unsigned char* frame, size_t length) noexcept {
    const std::optional<uint32_t> ended = zrbrivet::wire::DecodeScheduleEnded(frame, length);
    if (!ended) return nullptr;
    const uint32_t id = *ended;
    zrScheduleCallback callback = nullptr;
    {
        std::lock_guard<std::mutex> lock(scheduleMutex);
        auto it = activeSchedules.begin();
        for (; it != activeSchedules.end(); ++it) {
            if (it->id == id) break;
        }
        if (it == activeSchedules.end()) {
            // Remembered for the starts waiting now; a start sent later cannot own it.
            for (auto& seen : startsInFlight) {
                try {
                    // Makes room before adding: with 64 ids held, the oldest is dropped and the
                    // newest takes its place.
                    if (seen.size() >= kMaxUnclaimed) seen.pop_front();
                    seen.push_back(id);
                } catch (const std::bad_alloc&) {
                    // Not remembered: that start keeps its copy until stopped.
                }
            }
            return nullptr;
        }
        // Taken out before the erase, which destroys the entry that holds it.
        callback = it->callback;
        activeSchedules.erase(it);
    }
    // The lock is released by now, so starting a thread holds up nobody who waits for the book.
    RunCallback(callback);
    return nullptr;
}

void RunCallback(zrScheduleCallback callback) {
    if (!callback) return;
    // The thread knows only the callback: it never touches the session, which
    // may be gone by the time it runs.
    try {
        // Detached, so callbacks can overlap each other and finish in any order. An exception that
        // leaves the callback ends the program, since the surrounding catch covers only the
        // creation of the thread.
        std::thread([callback] { callback(); }).detach();
    } catch (...) {
        // A callback thread that cannot be started is dropped.
    }
}

}  // namespace zrbrivet::detail

// ---- operations -----------------------------------------------------------------

bool zrBrivet::StartSchedule(zrSchedule* schedule, zrScheduleCallback callback) {
    if (!schedule) return NoSchedule(*this);
    if (schedule->Length() > kMaxCommandData) {
        SetStatus(zrStatus::InvalidParameter, "Schedule of " + std::to_string(schedule->Length()) +
                                                  " bytes exceeds the 7180 bytes of command data: ");
        return false;
    }
    // Fetched before the command is sent so that the book is already watching; otherwise the end
    // of a very short first schedule could pass unseen.
    ScheduleBook& st = zrbrivet::detail::Schedules(*this);
    // From before the command goes out until the start is answered, the
    // completions of unknown ids are remembered for this start; its record goes
    // with it, whatever the outcome.
    struct InFlight {
        ScheduleBook& st;
        std::list<std::deque<uint32_t>>::iterator record;
        explicit InFlight(ScheduleBook& s) : st(s) {
            std::lock_guard<std::mutex> lock(st.scheduleMutex);
            // List iterators stay valid while other starts add and remove their records, so this
            // one can be kept until the destructor erases it.
            record = st.startsInFlight.emplace(st.startsInFlight.end());
        }
        ~InFlight() {
            std::lock_guard<std::mutex> lock(st.scheduleMutex);
            st.startsInFlight.erase(record);
        }
        InFlight(const InFlight&) = delete;
        InFlight& operator=(const InFlight&) = delete;
    };
    std::optional<InFlight> inFlight;
    try {
        // Built inside the try to catch a failed allocation, yet held by the optional outside it,
        // so the record lives until the function returns.
        inFlight.emplace(st);
    } catch (const std::bad_alloc&) {
        SetStatus(zrStatus::MemoryAllocation, "Schedule cannot be started: ");
        return false;
    }

    ServiceCommand c = SchedulerCommand(kCmdScheduleTx, "SCHED_TX");
    c.data = schedule->Buffer();
    c.length = schedule->Length();
    zrRespFrame resp;
    if (!RunServiceCommand(*this, c, &resp)) return false;
    unsigned char idBytes[4];
    if (!zrbrivet::detail::TakeResponseData(*this, resp, idBytes, sizeof idBytes, "SCHED_TX")) return false;
    // Big-endian: the bytes 00 00 01 02 give id 258.
    const uint32_t id = Be32(idBytes);
    // The copy is made before the object changes: a failed copy leaves both as they were.
    bool endedAlready = false;
    try {
        // The schedule is copied before the lock is taken, which keeps the receive thread from
        // waiting for it.
        auto copy = std::make_unique<ScheduleBook::Kept>(ScheduleBook::Kept{id, callback, *schedule});
        copy->copy.SetId(id);
        copy->copy.SetCallback(callback);
        // One lock covers both the search and the insertion. If it were released between them, an
        // end event could find no kept copy and be noted in a record already searched, and the
        // schedule would stay active for good.
        std::lock_guard<std::mutex> lock(st.scheduleMutex);
        auto& seen = *inFlight->record;
        // Suppose starts A and B both wait and id 7 ends: both records hold 7. When A is answered
        // with 7, it removes the id from both, so B cannot mistake that ending for its own if it
        // is later given 7 as well.
        if (auto it = std::find(seen.begin(), seen.end(), id); it != seen.end()) {
            // One completion ends one schedule: no other start waiting now may claim it too.
            for (auto& other : st.startsInFlight) {
                if (&other == &seen) continue;
                if (auto o = std::find(other.begin(), other.end(), id); o != other.end()) other.erase(o);
            }
            seen.erase(it);
            endedAlready = true;
        } else {
            st.activeSchedules.push_back(std::move(*copy));
        }
    } catch (const std::bad_alloc&) {
        SetStatus(zrStatus::MemoryAllocation, "Schedule started but cannot be kept: ");
        return false;
    }
    // This id is what stopping, modifying and querying use later. Starting the same object again
    // overwrites it, while the copy of the earlier run stays in the book under its own id.
    schedule->SetId(id);
    schedule->SetCallback(callback);
    // It ended while its start was being answered: its callback runs now.
    if (endedAlready) zrbrivet::detail::RunCallback(callback);
    SetStatus(zrStatus::OK, "");
    return true;
}

bool zrBrivet::StopSchedule(zrSchedule* schedule) {
    if (!schedule) return NoSchedule(*this);
    uint32_t id = 0;
    schedule->GetId(&id);
    unsigned char body[4];
    PutBe32(body, id);
    ServiceCommand c = SchedulerCommand(kCmdScheduleKill, "SCHED_KILL_TX");
    c.data = body;
    c.length = sizeof body;
    zrRespFrame resp;
    // On failure the kept copy stays, so the schedule still counts as active until its end event
    // arrives.
    if (!RunServiceCommand(*this, c, &resp)) return false;
    {
        ScheduleBook& book = zrbrivet::detail::Schedules(*this);
        std::lock_guard<std::mutex> lock(book.scheduleMutex);
        auto& list = book.activeSchedules;
        for (auto it = list.begin(); it != list.end(); ++it) {
            if (it->id == id) {
                // Removed without running the callback, which belongs to the end event. The break
                // is needed because the erase invalidates the iterator. If the event came first,
                // nothing is found and the stop still succeeds.
                list.erase(it);
                break;
            }
        }
    }
    return true;
}

bool zrBrivet::ModifyScheduleEntry(zrSchedule* schedule, unsigned char selector, const zrDataFrame& frame,
                                   unsigned char option, unsigned short value) {
    if (!schedule) return NoSchedule(*this);
    const size_t frameLength = FrameAccess::Length(frame);
    // Drops the frame's header, and gives 0 instead of wrapping when there is nothing behind it.
    const size_t message = frameLength > zrFrame::kHeaderSize ? frameLength - zrFrame::kHeaderSize : 0;
    // Eight bytes come before the message: id in 0 to 3, selector in 4, option in 5 and value in 6
    // and 7. A message of 100 bytes makes 108, and the longest that fits is 7172.
    const size_t length = 8 + message;
    if (length > kMaxCommandData) {
        SetStatus(zrStatus::InvalidParameter, "Replacement of " + std::to_string(length) +
                                                  " bytes exceeds the 7180 bytes of command data: ");
        return false;
    }
    // The non-throwing form lets a failed allocation be reported as a status like the other
    // errors.
    std::unique_ptr<unsigned char[]> body(new (std::nothrow) unsigned char[length]);
    if (!body) {
        SetStatus(zrStatus::MemoryAllocation, "");
        return false;
    }
    uint32_t id = 0;
    schedule->GetId(&id);
    PutBe32(body.get(), id);
    body[4] = selector;
    body[5] = option;
    zrbrivet::wire::PutBe16(body.get() + 6, value);
    std::memcpy(body.get() + 8, FrameAccess::Bytes(frame) + zrFrame::kHeaderSize, message);
    ServiceCommand c = SchedulerCommand(kCmdScheduleReplace, "SCHED_MSG_REPLACE");
    c.data = body.get();
    c.length = length;
    zrRespFrame resp;
    // The book is left alone: its copy keeps the same id, so ScheduleActive and the completion
    // callback work as before.
    return RunServiceCommand(*this, c, &resp);
}

bool zrBrivet::KillSchedules() {
    ServiceCommand c = SchedulerCommand(kCmdInit, "INIT of SD_SCHED");
    zrRespFrame resp;
    if (!RunServiceCommand(*this, c, &resp)) return false;
    ScheduleBook& book = zrbrivet::detail::Schedules(*this);
    std::lock_guard<std::mutex> lock(book.scheduleMutex);
    // Done only after the device has accepted the command. The dropped copies' callbacks do not
    // run, and the records of starts in flight stay because their owners erase them.
    book.activeSchedules.clear();
    return true;
}

bool zrBrivet::ScheduleActive(zrSchedule* schedule) const {
    // The query still has to set the status and may create the book, so constness is cast away
    // here.
    auto& self = const_cast<zrBrivet&>(*this);
    if (!schedule) return NoSchedule(self);
    uint32_t id = 0;
    schedule->GetId(&id);
    bool found = false;
    {
        ScheduleBook& book = zrbrivet::detail::Schedules(self);
        std::lock_guard<std::mutex> lock(book.scheduleMutex);
        // Answered from the kept copies alone, without asking the device.
        for (const ScheduleBook::Kept& kept : book.activeSchedules) {
            if (kept.id == id) {
                found = true;
                break;
            }
        }
    }
    // Tells the two false results apart: OK means the schedule is not active, while a null
    // schedule leaves InvalidParameter.
    self.SetStatus(zrStatus::OK, "");
    return found;
}
