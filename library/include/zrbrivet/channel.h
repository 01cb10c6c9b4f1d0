#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <zrbrivet/event_type.h>
#include <zrbrivet/export.h>
#include <zrbrivet/filter.h>
#include <zrbrivet/frame.h>
#include <zrbrivet/node.h>
#include <zrbrivet/session.h>
#include <zrbrivet/speed.h>
#include <zrbrivet/status.h>

class zrUSDT;
namespace zrbrivet::detail {
struct ChannelAccess;
}

// One bus channel of the device. A channel is loaded from the session's
// channel records (zrBrivet::GetFirstChannel / GetNextChannel); it answers
// identity questions from its own copy and is the addressee of every channel
// command. A fresh channel holds no channel (node id 0) and refuses every
// operation with status 4. The session pointer is not owned; channels are
// not copied. One channel object is used by one thread at a time.
class ZRBRIVET_API zrChannel : public zrBrivetNode {
public:
    zrChannel();
    ~zrChannel();
    zrChannel(const zrChannel&) = delete;
    zrChannel& operator=(const zrChannel&) = delete;

    // ---- identity (from the channel record; nothing is sent) ----
    // The buffer overloads copy like strncpy: at most size bytes, zero-filled
    // after the text, unterminated when the text fills the buffer. The string
    // overloads assign the whole fixed-width text (zero padding included).
    bool GetName(char* buffer, size_t size) const;
    bool GetName(std::string* text) const;
    bool GetSerial(char* buffer, size_t size) const;
    bool GetSerial(std::string* text) const;
    bool GetVersion(char* buffer, size_t size) const;
    bool GetVersion(std::string* text) const;
    bool GetSecurity(char* buffer, size_t size) const;
    bool GetSecurity(std::string* text) const;
    bool GetSlot(unsigned char* slot) const;
    bool GetType(unsigned char* type) const;
    bool GetSubtype(unsigned char* subtype) const;
    bool GetDataMaxLen(unsigned short* length) const;
    bool GetDataMinLen(unsigned short* length) const;
    bool GetExtraMaxLen(unsigned short* length) const;
    bool GetExtraMinLen(unsigned short* length) const;
    // Walks the valid header lengths (set bits of the mask) upward; the end
    // is status 14.
    bool GetFirstValidHeaderLength(size_t* length) const;
    bool GetNextValidHeaderLength(size_t* length) const;

    // CMD_INIT with the mode byte passed through.
    bool Init(unsigned char mode);

    // ---- speeds and IOCtl ----
    // The preset list is fetched once per loaded channel, on first need.
    bool GetFirstPresetSpeed(zrChannelSpeed* speed);
    bool GetNextPresetSpeed(zrChannelSpeed* speed);
    // Assigns the preset in force; a device answer of 0 leaves *speed as it was.
    bool GetSpeed(zrChannelSpeed* speed);
    bool SetSpeed(const zrChannelSpeed& speed);
    bool GetGetSpeedIOCtl(uint32_t* code);
    bool GetSetSpeedIOCtl(uint32_t* code);
    // The bytes of IOCtl data per preset; 0 on any failure.
    size_t GetSpeedDataSize();
    // Sends the code and size bytes of buffer; the answer replaces at most
    // size bytes of buffer. Code and data together fit one command (7180).
    bool IOCtl(uint32_t code, unsigned char* buffer, size_t size);

    // ---- events and loopback ----
    bool GetFirstEventType(zrEventType* type);
    bool GetNextEventType(zrEventType* type);
    bool ReportEventType(zrEventType type, bool enable);
    bool EnableLoopback(bool on) override;
    bool ReportAllEvents(bool enable) override;

    // ---- filters ----
    // Adds the filter on the device and stores the device's handle in it.
    bool AddFilter(zrFilter* filter);
    // Action 1 or 2 for the filter's handle.
    bool ModifyFilter(zrFilter* filter, unsigned char action);
    // Deletes the filter on the device and empties the object.
    bool DeleteFilter(zrFilter* filter);
    bool SetDefaultFilterAction(unsigned char action);
    bool SetFilterMode(unsigned char mode) override;

    // ---- ISO 15765 transport: registers (or withdraws) the channel with
    // two option bytes ----
    bool EnableUSDT(bool enable, unsigned char firstOption, unsigned char secondOption);

    // ---- bus load monitoring ----
    bool SetBLMParams(uint32_t first, uint32_t second);
    // All eleven outputs are written on success, none on failure.
    bool GetBLMStats(uint32_t* s1, uint16_t* s2, uint16_t* s3, uint16_t* s4, uint16_t* s5, uint32_t* s6,
                     uint32_t* s7, uint32_t* s8, uint32_t* s9, uint32_t* s10, uint32_t* s11);

private:
    friend class zrBrivet;
    friend class zrUSDT;
    friend struct zrbrivet::detail::ChannelAccess;

    bool GetBrivet(zrBrivet** session) const;
    void SetChannelInfo(const zrChannelInfo& info, zrBrivet* session);
    bool GetSpeedsInfo();
    bool GetEventsInfo();

    // The channel command: refuses channel number 0 and a channel without a
    // session (status 4), sends id with body to (dest, channel number), waits
    // for the response from there matched by id and (when withContext) the
    // next context, and records the outcome. On true *response holds the
    // device's answer.
    bool Command(unsigned char dest, unsigned char id, const unsigned char* body, size_t length, bool withContext,
                 zrRespFrame* response, const char* name);
    // Status from a const getter (the status is the object's last outcome,
    // also of its getters).
    void Report(unsigned int code, const std::string& text) const;
    bool CheckLoaded() const;
    bool CopyText(const std::string& text, char* buffer, size_t size) const;
    bool AssignText(const std::string& text, std::string* out) const;

    uint16_t m_dataMaxLength;
    uint16_t m_dataMinLength;
    uint16_t m_extraMaxLength;
    uint16_t m_extraMinLength;
    uint32_t m_validHeaderLengths;
    mutable uint64_t m_headerLengthCursor;
    std::string m_name;
    std::string m_serial;
    std::string m_version;
    std::string m_security;
    unsigned char m_type;
    unsigned char m_subtype;
    unsigned char m_slot;
    uint64_t m_eventTypeCursor;
    std::vector<zrEventType> m_eventTypes;
    bool m_eventsLoaded;
    uint32_t m_getSpeedIOCtl;
    uint32_t m_setSpeedIOCtl;
    unsigned char m_speedDataSize;
    uint64_t m_presetSpeedCursor;
    bool m_speedsLoaded;
    std::vector<zrChannelSpeed> m_presetSpeeds;

    // Context counter of channel commands, shared by every channel of the
    // process; each command takes the incremented value.
    static std::atomic<unsigned char> m_UID;
};
