#pragma once
// The parts of `brivet socketcand` behind the server's accept loop: the buses
// it offers, a client's connection (socketcand_client.cpp) and the modes a
// client's bus runs in, one object each (socketcand_raw.cpp,
// socketcand_bcm.cpp, socketcand_isotp.cpp).
#include "socketcand.h"
#include "socketcand_server.h"
#include "tcp_server.h"

#include <zrbrivet/zrbrivet.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace brivet::bridge {

namespace sc = socketcand;

struct Bus {
    unsigned number = 0;
    std::string alias;  // "ch1"
    std::string name;   // the device's name for it, "CAN1"
    std::vector<size_t> headers;
    unsigned short dataMax = 0;
};

// What every client of one server shares.
struct Shared {
    SocketcandDevice device;
    std::string password;
    std::vector<Bus> buses;
    const SocketcandProbe* probe = nullptr;
    std::mutex logMutex;
    std::ostream* log = nullptr;

    void Log(const std::string& line);
    const Bus* Find(const std::string& name) const;
};

// "status 6: invalid parameter(s)": the object's last status.
std::string StatusText(const zrBrivetLibObject& object);
// "7E0", "18DAF110".
std::string IdText(uint32_t id, bool extended);

// A data frame of the client's bus as the session received it.
struct Received {
    // From the channel's ISO 15765 service (a whole transport message in
    // frame.data), else bus traffic (a CAN frame).
    bool transport = false;
    sc::CanFrame frame;
    // The device's time stamp, a microsecond count, as seconds and microseconds.
    int64_t seconds = 0;
    uint32_t microseconds = 0;
};

// What a mode uses of its client.
class ModeHost {
public:
    virtual zrBrivet& Session() = 0;
    virtual zrChannel& Channel() = 0;
    virtual const Bus& OpenBus() const = 0;
    // Queues an answer; false when the connection is to end.
    virtual bool Answer(std::string element) = 0;
    bool Error(const std::string& text) { return Answer(sc::Error(text)); }
    // Queues a received frame's element.
    virtual void Frame(std::string element) = 0;

protected:
    ~ModeHost() = default;
};

// A mode of an open bus: the requests it carries out and the received frames
// it passes on. Execute and Leave run on the client's command side, Deliver on
// its receiving side, at the same time.
class Mode {
public:
    virtual ~Mode() = default;
    virtual bool Takes(sc::Kind kind) const = 0;
    // Carries out a request that Takes; false when the connection is to end.
    virtual bool Execute(const sc::Request& request) = 0;
    // Queues the frame for the client if the mode passes it on.
    virtual void Deliver(const Received& received) = 0;
    // Before the next mode: ends what the mode keeps running on the device.
    virtual void Leave() {}
};

std::unique_ptr<Mode> MakeRawMode(ModeHost& host);
std::unique_ptr<Mode> MakeBcmMode(ModeHost& host);
std::unique_ptr<Mode> MakeIsoTpMode(ModeHost& host);

// The CAN frame as the bus's device channel takes it, or false with an error text.
bool ToDeviceFrame(const Bus& bus, const sc::CanFrame& f, zrDataFrame* frame, std::string* error);
// Sends the frame once; false when the connection is to end (an error is answered).
bool SendOnce(ModeHost& host, const sc::CanFrame& f);
// " < frame ... >" for a received CAN frame. The blank before it: python-can 4.1
// drops the byte that follows the last complete element of a read, which must
// not be the next one's "<".
std::string FrameElement(const Received& received);

// A client connection: its commands, its session's frames, its writer.
class Client {
public:
    Client(Shared& shared, net::Socket socket, unsigned number);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    // Serves the client until it leaves, Stop, or the device session ends.
    void Run();
    // Ends the client from another thread.
    void Stop();
    bool Finished() const;

private:
    class Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace brivet::bridge
