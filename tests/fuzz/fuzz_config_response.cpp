// The server's answers to the registration and the configuration request, with
// arbitrary data: input byte 0 picks how many of the following bytes form the
// registration's response data (0 to 3), the rest is the configuration response
// data. Each channel record must come from a whole block that arrived, field by
// field; the device texts keep their field widths; the session must work.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/session_state.h"
#include "fuzz_common.h"

using zrbrivet::detail::SessionAccess;

namespace {

constexpr size_t kMaxData = fuzzing::kMaxResponseData;

std::vector<uint8_t> g_register, g_config;
std::mutex g_mutex;

using fuzzing::Field;

void Install(brivetsim::Simulator& sim) {
    sim.SetHandler(2, 0x50, [](brivetsim::Simulator&, const brivetsim::Request&) {
        std::lock_guard<std::mutex> lock(g_mutex);
        return brivetsim::Reply{0, g_register};
    });
    sim.SetHandler(2, 0x03, [](brivetsim::Simulator&, const brivetsim::Request&) {
        std::lock_guard<std::mutex> lock(g_mutex);
        return brivetsim::Reply{0, g_config};
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto& rig = fuzzing::TheRig();
    static const bool installed = (Install(rig.sim), true);
    (void)installed;
    if (size == 0) return 0;
    const size_t regBytes = std::min<size_t>(data[0] % 4, size - 1);
    std::vector<uint8_t> config(data + 1 + regBytes, data + size);
    if (config.size() > kMaxData) config.resize(kMaxData);
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_register.assign(data + 1, data + 1 + regBytes);
        g_config = config;
    }
    if (!rig.Begin()) fuzzing::Fail(("BeginSession: " + fuzzing::StatusText(rig.session)).c_str());
    rig.sim.ClearRecord();
    auto& st = SessionAccess::State(rig.session);
    if (st.clientId != (regBytes > 0 ? data[1] : 0)) fuzzing::Fail("client id");
    if (st.deviceName != Field(config, 0, 20) || st.deviceVersion != Field(config, 20, 8) ||
        st.deviceSerial != Field(config, 28, 20))
        fuzzing::Fail("device texts");
    // The response body is padded to 4 bytes; pad bytes may count as data, never more.
    const size_t padded = (config.size() + 3) & ~size_t{3};
    const size_t claimed = config.size() > 48 ? config[48] : 0;
    if (st.channels.size() > claimed || (!st.channels.empty() && 64 + 80 * st.channels.size() > padded))
        fuzzing::Fail("a record without a whole block behind it");
    if (config.size() >= 64 + 80 * claimed && st.channels.size() != claimed) fuzzing::Fail("a whole block was left out");
    for (size_t i = 0; i < st.channels.size(); ++i) {
        const size_t b = 64 + 80 * i;
        std::vector<uint8_t> block(80, 0);
        for (size_t k = 0; k < 80 && b + k < config.size(); ++k) block[k] = config[b + k];
        fuzzing::CheckChannelRecord(st.channels[i], block);
    }
    if (!rig.session.EndSession(true)) fuzzing::Fail("EndSession");
    if (!st.channels.empty()) fuzzing::Fail("records outlived the session");
    // The server's client thread ends before the input does (see fuzz_receive_stream).
    if (!rig.sim.WaitForClients(0, 10000)) fuzzing::Fail("the server's client did not end");
    return 0;
}
