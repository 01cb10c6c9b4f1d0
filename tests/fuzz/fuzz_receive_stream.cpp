// The receive thread fed an arbitrary byte stream: a session begins, the server
// writes the input as it is and closes the connection. Every frame the stream
// holds whole (that fits a frame buffer, and for a data frame holds what its
// lengths announce) must be queued with its exact bytes
// and in order, nothing else may be queued, the session must end by itself, and
// the object must begin the next session.
#include <cstdint>
#include <vector>

#include "core/frame_access.h"
#include "fuzz_common.h"

#include <session_probe.h>

using zrbrivet::detail::FrameAccess;
using zrbrivet::detail::SessionProbe;

namespace {

constexpr size_t kHeader = 8, kMaxBody = 7184;

// The frames a correct reader takes out of the stream.
std::vector<std::vector<uint8_t>> WholeFrames(const uint8_t* data, size_t size) {
    std::vector<std::vector<uint8_t>> out;
    size_t off = 0;
    while (size - off >= kHeader) {
        const size_t length = (size_t{data[off + 4]} << 8) | data[off + 5];
        const size_t padded = (length + 3) & ~size_t{3};
        if (padded > kMaxBody) {  // read past and dropped
            if (size - off < kHeader + padded) break;
            off += kHeader + padded;
            continue;
        }
        if (size - off < kHeader + padded) break;
        // A data frame must hold its 16 bytes of fields and the header, data and
        // extra bytes they announce; one that does not is dropped.
        const uint8_t* b = data + off + kHeader;
        const bool dataFrame = data[off + 6] == 3;
        if (dataFrame && (length < 16 || size_t{16} + b[0] + ((size_t{b[2]} << 8) | b[3]) + b[4] > length)) {
            off += kHeader + padded;
            continue;
        }
        out.emplace_back(data + off, data + off + kHeader + padded);
        off += kHeader + padded;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto& rig = fuzzing::TheRig();
    if (!rig.Begin()) fuzzing::Fail(("BeginSession on the used object: " + fuzzing::StatusText(rig.session)).c_str());
    const int client = rig.sim.LastClient();
    rig.sim.ClearRecord();
    if (!rig.sim.SendRaw(client, std::vector<uint8_t>(data, data + size))) fuzzing::Fail("server write");
    rig.sim.CloseClient(client);
    if (!fuzzing::Within(10000, [&] { return !rig.session.SessionActive(); }))
        fuzzing::Fail("the session did not end after the server closed");

    const auto expected = WholeFrames(data, size);
    if (SessionProbe::QueuedFrames(rig.session) != expected)
        fuzzing::Fail("the queued frames differ from the whole frames sent");
    // The first receive reports the closed connection, then the frames come out one by one.
    zrFrame any;
    zrRespFrame resp;
    unsigned int code = 0;
    if (rig.session.RecvFrame(&any, true) || (fuzzing::StatusText(rig.session, &code), code != 10))
        fuzzing::Fail("the closed connection was not reported by the first receive");
    size_t taken = 0;
    while (rig.session.RecvFrame(&any, true) || rig.session.RecvFrame(&resp, true)) {
        if (FrameAccess::Length(any) > zrFrame::kBufferSize || FrameAccess::Length(resp) > zrFrame::kBufferSize) fuzzing::Fail("frame length");
        ++taken;
    }
    if (taken != expected.size()) fuzzing::Fail("frames left in the queue that no receive takes");
    // No thread that this input started outlives it: the server's client thread
    // has ended, and the session's receive thread is joined (by the lifecycle
    // call, which finds no session to end). Once thread ids have wrapped, the
    // leak check that libFuzzer runs after an input can miss the stack of a
    // thread that is still running and report what only that stack holds.
    if (!rig.sim.WaitForClients(0, 10000)) fuzzing::Fail("the server's client did not end");
    rig.session.EndSession(true);
    return 0;
}
