/*
 * Gives tests a static doorway into the filter, speed, event, schedule, responder, file and USDT
 * classes. Nearly every helper forwards to one member of the object passed in and keeps no state
 * of its own, though the USDT context counter it sets is shared by the whole class. Getters that
 * report through a pointer are turned into plain return values, with the local preset to zero or
 * empty. Their own success result is dropped, so a test cannot tell a refused read from a genuine
 * zero.
 */
#pragma once

// Test access to the builder and value classes: the wire images and the
// private setters. Seen only by the static test build.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <zrbrivet/event_type.h>
#include <zrbrivet/file.h>
#include <zrbrivet/filter.h>
#include <zrbrivet/responder.h>
#include <zrbrivet/schedule.h>
#include <zrbrivet/speed.h>
#include <zrbrivet/usdt.h>

namespace zrbrivet::detail {

struct BuilderAccess {
    // The bytes in use of any builder image.
    template <class T>
    static std::vector<unsigned char> Image(const T& o) {
        // Copies the bytes, so the result stays valid after the object changes or is destroyed.
        return std::vector<unsigned char>(o.Buffer(), o.Buffer() + o.Length());
    }
    template <class T>
    static size_t Length(const T& o) {
        return o.Length();
    }

    // Sets the id and the data together, so a test can build a preset speed without enumerating a
    // channel.
    static void SetSpeed(zrChannelSpeed& s, unsigned char id, const unsigned char* data, size_t n) {
        s.SetId(id);
        s.SetIOCtlData(data, n);
    }
    static unsigned char SpeedId(const zrChannelSpeed& s) {
        unsigned char id = 0;
        s.GetId(&id);
        return id;
    }

    static void SetEvent(zrEventType& e, unsigned char id, const char* meaning19) {
        e.SetId(id);
        e.SetMeaning(meaning19);
    }

    static unsigned char Handle(const zrFilter& f) {
        unsigned char h = 0;
        f.GetHandle(&h);
        return h;
    }
    static void SetHandle(zrFilter& f, unsigned char h) { f.SetHandle(h); }
    static void InitFilter(zrFilter& f) { f.InitFilter(); }

    // Returns the body cut to its real length. On failure the vector keeps its full maximum size,
    // so its contents count only when the result is true.
    static bool BuildRegistration(zrUSDT& u, std::vector<unsigned char>* body) {
        // The buffer has to hold the largest body before the call. The 0xEE fill makes a byte that
        // the builder skipped stand out, where a zero fill would hide it.
        body->assign(zrUSDT::kMaxRegistrationBody, 0xEE);
        size_t n = 0;
        if (!u.BuildRegistration(body->data(), &n)) return false;
        body->resize(n);
        return true;
    }
    static bool UsdtActive(const zrUSDT& u) { return u.IsActive(); }
    static void SetUsdtActive(zrUSDT& u, bool a) { u.SetActiveFlag(a); }
    // The next registration command takes value + 1.
    static void SetUsdtContextCounter(unsigned char value) { zrUSDT::m_UID = value; }

    // The bool is the class's own verdict on the node id, passed on so that tests can check
    // refusals too.
    static bool SetEntryChannel(zrScheduleEntry& e, unsigned char nodeId) { return e.SetChannelId(nodeId); }
    static uint32_t ScheduleId(const zrSchedule& s) {
        uint32_t id = 0;
        s.GetId(&id);
        return id;
    }
    static void SetScheduleId(zrSchedule& s, uint32_t id) { s.SetId(id); }
    static zrScheduleCallback Callback(const zrSchedule& s) { return s.GetCallback(); }
    static void SetCallback(zrSchedule& s, zrScheduleCallback c) { s.SetCallback(c); }

    static bool SetResponderChannel(zrResponder& r, unsigned char nodeId) { return r.SetChannelId(nodeId); }
    static unsigned char ResponderHandle(zrResponder& r) {
        unsigned char h = 0;
        r.GetHandle(&h);
        return h;
    }
    static void SetResponderHandle(zrResponder& r, unsigned char h) { r.SetHandle(h); }
    // Reads the handle kept apart from the current one; ClearOldHandle below resets it.
    static unsigned char OldHandle(zrResponder& r) {
        unsigned char h = 0;
        r.GetOldHandle(&h);
        return h;
    }
    static void ClearOldHandle(zrResponder& r) { r.ClearOldHandle(); }
    static unsigned char ResponderChannel(zrResponder& r) {
        unsigned char c = 0;
        r.GetChannelId(&c);
        return c;
    }
    static bool Installed(const zrResponder& r) { return r.IsInstalled(); }
    static void SetResponderActiveFlag(zrResponder& r, bool on) { r.SetActiveFlag(on); }

    static std::string FileName(const zrFile& f) {
        std::string n;
        f.GetName(&n);
        return n;
    }
    static std::string LocalFileName(const zrFile& f) { return f.LocalFileName(); }
    static unsigned char FileType(const zrFile& f) { return f.GetFileType(); }
    static bool SetClientId(zrFile& f, unsigned char id) { return f.SetClientId(id); }
    static bool GetClientId(zrFile& f, unsigned char* id) { return f.GetClientId(id); }
    // This and the other helpers that write to out take no buffer size, so the test must provide
    // room for everything zrFile writes.
    static bool DescriptionBody(zrFile& f, uint64_t size, unsigned char* out) { return f.DescriptionBody(size, out); }
    static void NameField(const zrFile& f, unsigned char* out) { f.NameField(out); }
    static bool NeedsOptions(const zrFile& f, int mode) { return f.NeedsOptions(mode); }
    static void OptionsBody(const zrFile& f, unsigned char handle, int mode, unsigned char* out) {
        f.OptionsBody(handle, mode, out);
    }
    static size_t StartBody(const zrFile& f, const std::string& args, unsigned char* out) {
        return f.StartBody(args, out);
    }
};

}  // namespace zrbrivet::detail
