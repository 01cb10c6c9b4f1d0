// Periodic messages: the device repeats them as a schedule of one frame.
#include "passthru.h"

#include "channel.h"
#include "protocols/protocol.h"

#include <zrbrivet/zrbrivet.h>

#include <algorithm>

namespace j2534d {

// Starting a periodic message checks the request against the channel, has the protocol handler
// build one frame and wraps that frame in a schedule the device runs by itself. The channel's
// periodic list then owns the schedule, and stopping looks it up there by id and hands the same
// object back to the session. Starting and stopping one message hold the channel's op lock
// throughout, and take m_mutex just long enough to fetch the session pointer. StopAllPeriodic
// takes neither lock itself.
long PassThru::StartPeriodicMsg(unsigned long channelId, const PASSTHRU_MSG* msg, unsigned long* msgId,
                                unsigned long interval) {
    auto ch = Find(channelId);
    if (!ch) return Fail(ERR_INVALID_CHANNEL_ID, "unknown channel id " + std::to_string(channelId));
    if (!msg || !msgId) return Fail(ERR_NULL_PARAMETER, "pMsg or pMsgID is null");
    if (interval < 5 || interval > 65535)
        return Fail(ERR_INVALID_TIME_INTERVAL, "periodic interval " + std::to_string(interval) + " ms is out of range (5 to 65535)");
    // Find returns a shared_ptr, so the channel can be disconnected while this call waits for op;
    // gone is therefore tested after the lock is held.
    std::lock_guard<std::mutex> op(ch->op);
    if (ch->gone) return Fail(ERR_INVALID_CHANNEL_ID, "the channel was disconnected");
    if (long rc = CheckConnected()) return rc;
    // The schedule entry below dereferences ch->device, so a channel without pins must be turned
    // away here.
    if (!ch->device) return Fail(ERR_PIN_INVALID, "set J1962_PINS before using a pin-selected channel");
    if (msg->ProtocolID != ch->protocol) return Fail(ERR_MSG_PROTOCOL_ID, "the message is for another protocol");
    const bool long29 = (msg->TxFlags & CAN_29BIT_ID) != 0;
    if (msg->TxFlags & ~static_cast<unsigned long>(CAN_29BIT_ID | ISO15765_FRAME_PAD))
        return Fail(ERR_INVALID_FLAGS, "TxFlags 0x" + Hex32(static_cast<uint32_t>(msg->TxFlags)) +
                                           " hold bits a periodic message does not use");
    // On ISO 15765 only a single frame can repeat: at most 7 data bytes.
    const unsigned long maxSize = static_cast<unsigned long>(ch->handler->MaxPeriodic());
    // DataSize includes the four identifier bytes at the front of Data, so 4 means a frame without
    // data. The identifier checks below rely on those bytes being present.
    if (msg->DataSize < 4 || msg->DataSize > maxSize)
        return Fail(ERR_INVALID_MSG, std::to_string(msg->DataSize) + " bytes (4 to " + std::to_string(maxSize) + ")");
    if (!(ch->flags & CAN_ID_BOTH) && long29 != ((ch->flags & CAN_29BIT_ID) != 0))
        return Fail(ERR_INVALID_MSG, "identifier length differs from the channel's");
    if (!zrcan::Valid(IdOf(msg->Data, msg->TxFlags)))
        return Fail(ERR_INVALID_MSG, "identifier " + Hex32(Id32(msg->Data)) + " too large");
    // Counted under op, so two concurrent starts cannot both take the tenth place.
    if (ch->periodic.size() >= kMaxPeriodic) return Fail(ERR_EXCEEDED_LIMIT, "10 periodic messages run already");

    zrDataFrame frame;
    const Result built = ch->handler->PeriodicFrame(*msg, &frame);
    if (!built.Ok()) return Fail(built);
    frame.SetContext(kPeriodicContext);
    zrScheduleEntry entry;
    entry.SetDelay(0);
    entry.SetCount(0xFFFFFFFFu);
    entry.SetInterval(static_cast<uint32_t>(interval));
    entry.SetChannel(*ch->device);
    entry.SetMsgFrame(frame);
    auto schedule = std::make_unique<zrSchedule>();
    schedule->SetIterations(0);
    schedule->AddEntry(entry);
    zrBrivet* session = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        session = m_session.get();
    }
    // On refusal the local unique_ptr frees the schedule, no id is used up and *msgId stays
    // unwritten.
    if (!session->StartSchedule(schedule.get(), nullptr))
        return DeviceFailed("the device refused the periodic message", *session);
    Channel::Periodic p;
    p.id = ch->nextPeriodicId++;
    // Moving the unique_ptr changes the owner but not the schedule's address, so StopSchedule
    // later receives the pointer that was started.
    p.schedule = std::move(schedule);
    *msgId = p.id;
    ch->periodic.push_back(std::move(p));
    m_log.Write(kLogTrace, "PassThruStartPeriodicMsg: id " + std::to_string(*msgId) + " every " + std::to_string(interval) + " ms");
    return Ok();
}

long PassThru::StopPeriodicMsg(unsigned long channelId, unsigned long msgId) {
    auto ch = Find(channelId);
    if (!ch) return Fail(ERR_INVALID_CHANNEL_ID, "unknown channel id " + std::to_string(channelId));
    std::lock_guard<std::mutex> op(ch->op);
    if (ch->gone) return Fail(ERR_INVALID_CHANNEL_ID, "the channel was disconnected");
    if (long rc = CheckConnected()) return rc;
    // Ids are numbered per channel, so just this channel's list is searched.
    const auto it = std::find_if(ch->periodic.begin(), ch->periodic.end(),
                                 [&](const Channel::Periodic& p) { return p.id == msgId; });
    if (it == ch->periodic.end()) return Fail(ERR_INVALID_MSG_ID, "unknown periodic message id " + std::to_string(msgId));
    zrBrivet* session = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        session = m_session.get();
    }
    // The stop must come before the erase, which destroys the schedule. The entry goes even if the
    // stop fails, so a repeated call with this id returns ERR_INVALID_MSG_ID.
    const bool stopped = session->StopSchedule(it->schedule.get());
    ch->periodic.erase(it);
    if (!stopped) return DeviceFailed("stopping the periodic message failed", *session);
    return Ok();
}

long PassThru::StopAllPeriodic(Channel& ch) {
    zrBrivet* session = m_session.get();
    long rc = STATUS_NOERROR;
    // StopSchedule is evaluated before rc is tested, so a failure does not keep later schedules
    // from being stopped. If the second and third of three fail, the second's error is returned.
    for (auto& p : ch.periodic)
        if (session && !session->StopSchedule(p.schedule.get()) && rc == STATUS_NOERROR)
            rc = DeviceFailed("stopping a periodic message failed", *session);
    ch.periodic.clear();
    return rc;
}

}  // namespace j2534d
