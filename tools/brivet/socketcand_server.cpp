// `brivet socketcand`: accepts socketcand clients and gives each a session
// with the device (socketcand_client.cpp serves one; its bus's modes are
// socketcand_raw.cpp, socketcand_bcm.cpp and socketcand_isotp.cpp).
#include "socketcand_server.h"

#include "frame_text.h"
#include "socketcand.h"
#include "socketcand_bridge.h"
#include "tcp_server.h"

#include <zrbrivet/zrbrivet.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace brivet {

namespace {

namespace sc = socketcand;
using bridge::Bus;
using bridge::Client;
using bridge::Shared;
using bridge::StatusText;

// The accept loop is woken by a connection or by the stop request
// (net::WakeListener); this bounds its wait all the same.
constexpr unsigned kAcceptWaitMs = 1000;

// Cuts at the first NUL, so the padding of a fixed-size field does not become part of a bus name
// and spoil the comparison with --channels.
std::string TextField(std::string text) {
    const size_t nul = text.find('\0');
    if (nul != std::string::npos) text.resize(nul);
    return text;
}

// One served client and its thread. The thread must be joined before the element is destroyed,
// since destroying a joinable std::thread ends the program.
struct Running {
    std::unique_ptr<Client> client;
    std::thread thread;
};

// "127.0.0.1:29536", "localhost:29536", "[::1]:29536" (an IPv6 address in brackets).
bool SplitListen(const std::string& text, std::string* address, unsigned* port) {
    // The last colon is the one before the port: "[::1]:29536" splits into "[::1]" and "29536".
    const size_t colon = text.rfind(':');
    // Needs text on both sides of the colon and at most five characters after it. With the digit
    // test below, this keeps std::stoul from throwing on empty, non-numeric or huge input.
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size() || text.size() - colon - 1 > 5)
        return false;
    const std::string digits = text.substr(colon + 1);
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    const unsigned long value = std::stoul(digits);
    // Five digits can still be too large: "70000" gets this far and is refused here.
    if (value > 65535) return false;
    std::string host = text.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
        if (host.find(':') == std::string::npos) return false;
    } else if (host.find(':') != std::string::npos) {
        return false;  // an IPv6 address needs its brackets
    }
    // Replaced before the address test, which takes no host names. The name therefore means the
    // IPv4 loopback, and "::1" has to be asked for explicitly.
    if (host == "localhost") host = "127.0.0.1";
    if (!net::IsAddress(host)) return false;
    *address = host;
    *port = static_cast<unsigned>(value);
    return true;
}

// "127.0.0.1:29536", "[::1]:29536".
std::string HostPort(const std::string& address, unsigned port) {
    const bool v6 = address.find(':') != std::string::npos;
    return (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

// The device's channels as buses, those named in --channels (by "chN" or by name) when given.
bool ReadBuses(zrBrivet& session, const std::string& wanted, std::vector<Bus>* buses, std::string* error) {
    // The whole list is read first, so that an unknown name can be answered with the aliases the
    // device does have.
    std::vector<Bus> all;
    zrChannel ch;
    for (bool more = session.GetFirstChannel(&ch); more; more = session.GetNextChannel(&ch)) {
        Bus b;
        unsigned char number = 0;
        ch.GetNodeId(&number);
        b.number = number;
        b.alias = ChannelName(number);
        std::string name;
        ch.GetName(&name);
        b.name = TextField(name);
        size_t length = 0;
        for (bool h = ch.GetFirstValidHeaderLength(&length); h; h = ch.GetNextValidHeaderLength(&length))
            b.headers.push_back(length);
        ch.GetDataMaxLen(&b.dataMax);
        all.push_back(std::move(b));
    }
    // Without a selection the list replaces *buses. With one, the matches are appended in the
    // order they were asked for, so the caller passes an empty vector.
    if (wanted.empty()) {
        *buses = std::move(all);
        return true;
    }
    size_t start = 0;
    // For "ch1,ch2" (7 characters) the first pass takes "ch1" and sets start to 4; the second
    // finds no comma, takes "ch2" up to 7 and sets start to 8, which ends the loop.
    while (start <= wanted.size()) {
        size_t comma = wanted.find(',', start);
        if (comma == std::string::npos) comma = wanted.size();
        const std::string item = wanted.substr(start, comma - start);
        const auto it = std::find_if(all.begin(), all.end(), [&](const Bus& b) { return b.alias == item || b.name == item; });
        if (it == all.end()) {
            std::string have;
            for (const Bus& b : all) have += (have.empty() ? "" : " ") + b.alias;
            *error = "--channels: the device has no channel '" + item + "' (it has " + (have.empty() ? "none" : have) + ")";
            return false;
        }
        // Compared by number, so a channel given twice, once as "ch1" and once by its name, is
        // offered once.
        if (std::none_of(buses->begin(), buses->end(), [&](const Bus& b) { return b.number == it->number; }))
            buses->push_back(*it);
        start = comma + 1;
    }
    return true;
}

// Decides only whether the warning about other machines is printed; it does not restrict the
// listener.
bool IsLoopback(const std::string& address) { return address.rfind("127.", 0) == 0 || address == "::1"; }

}  // namespace

CLI::App* AddSocketcandCommand(CLI::App& app, SocketcandArgs* args) {
    auto* sub = app.add_subcommand("socketcand", "serve the device's channels to socketcand clients (python-can, ...)");
    // An option given more than once takes its last value instead of being an error.
    const auto last = CLI::MultiOptionPolicy::TakeLast;
    sub->add_option("--listen", args->listen, "ADDR:PORT to listen on (port 0: a free one)")
        ->capture_default_str()
        ->multi_option_policy(last);
    sub->add_option("--channels", args->channels, "the channels offered, e.g. ch1,ch2 (default all)")
        ->multi_option_policy(last);
    sub->add_option("--max-clients", args->maxClients, "clients served at once")
        ->capture_default_str()
        ->check(CLI::Range(1u, 256u))
        ->multi_option_policy(last);
    return sub;
}

// Checks the arguments, password and device before it opens the listener, so a bad start ends with
// an exit code and no client is ever accepted. Input the user can correct gives kExitUsage; device
// and socket failures give kExitStatus.
int RunSocketcand(Io& io, const SocketcandDevice& device, const SocketcandArgs& args) {
    std::string address;
    unsigned port = 0;
    if (!SplitListen(args.listen, &address, &port)) {
        io.err << "brivet: --listen takes ADDR:PORT with an IP address or localhost, e.g. 127.0.0.1:29536 or "
                  "[::1]:29536, not '"
               << args.listen << "'\n";
        return kExitUsage;
    }
    Shared shared;
    shared.device = device;
    shared.log = &io.err;
    shared.probe = args.probe;
    const std::string prompt =
        "Password for " + device.user + "@" + device.host + ":" + std::to_string(device.port) + ": ";
    // Asked for once, before any client exists, and kept in shared for as long as the bridge runs.
    if (!io.password || !io.password(prompt, &shared.password)) {
        io.err << "brivet: no password: set BRIVET_PASSWORD or run on a terminal\n";
        return kExitUsage;
    }
    // One session first: the device answers and has the channels asked for.
    {
        zrBrivet probe;
        probe.SetTimeout(device.timeout);
        if (!probe.BeginSession(device.host, device.user, shared.password, zrNode::Client,
                                static_cast<unsigned short>(device.port))) {
            const bool v6 = device.host.find(':') != std::string::npos;
            io.err << "brivet: connecting to " << (v6 ? "[" : "") << device.host << (v6 ? "]" : "") << ":" << device.port
                   << ": " << StatusText(probe) << "\n";
            return kExitStatus;
        }
        std::string error;
        const bool ok = ReadBuses(probe, args.channels, &shared.buses, &error);
        // The buses are held in shared by now, so they outlast this session. It ends before the
        // outcome is looked at, on success and failure alike.
        probe.EndSession(true);
        if (!ok) {
            io.err << "brivet: " << error << "\n";
            return kExitUsage;
        }
    }
    std::string error;
    // From here on, each way out after a successful start has to call net::Cleanup.
    if (!net::Startup(&error)) {
        io.err << "brivet: sockets: " << error << "\n";
        return kExitStatus;
    }
    // With port 0 the system picks the port, so the line printed below uses bound and not the port
    // asked for.
    unsigned bound = 0;
    const net::Socket listener = net::Listen(address, port, &bound, &error);
    if (listener == net::kNoSocket) {
        io.err << "brivet: listening on " << args.listen << ": " << error << "\n";
        net::Cleanup();
        return kExitStatus;
    }
    std::string buses;
    for (const Bus& b : shared.buses) buses += " " + b.alias + (b.name.empty() ? "" : "=" + b.name);
    io.out << "socketcand listening on " << HostPort(address, bound) << " (buses" << (buses.empty() ? " none" : buses)
           << ")" << std::endl;
    if (!IsLoopback(address))
        io.err << "brivet: " << address << " is no loopback address: other machines can use the device" << std::endl;

    std::list<Running> clients;
    unsigned number = 0;
    int code = kExitOk;
    // From here a stop request ends the bridge in order: its clients are closed first.
    if (io.stopWatched) io.stopWatched->store(true);
    // Registered after stopWatched is set. A stop request that comes between the two is not lost,
    // because OnSet runs the wake at once when the flag is already set.
    StopFlag::Watch wake;
    if (io.stop) wake = io.stop->OnSet([listener] { net::WakeListener(listener); });
    // Clients that have left, reaped when the next one comes.
    const auto reap = [&clients] {
        for (auto it = clients.begin(); it != clients.end();) {
            if (it->client->Finished()) {
                // Finished() was true, so the join has at most the end of the thread to wait for.
                // It must come before the erase, which destroys the thread object.
                it->thread.join();
                it = clients.erase(it);
            } else {
                ++it;
            }
        }
    };
    while (!(io.stop && io.stop->load())) {
        const int ready = net::WaitReadable(listener, kAcceptWaitMs);
        // Looked at again after the wait, because the wake makes WaitReadable return 1 although no
        // client may be there to accept.
        if (io.stop && io.stop->load()) break;
        if (ready < 0) {
            io.err << "brivet: waiting for clients failed\n";
            code = kExitStatus;
            break;
        }
        if (ready == 0) continue;
        const net::Socket s = net::Accept(listener);
        if (s == net::kNoSocket) continue;
        // Comes before the count, so clients that have left do not use up places under
        // --max-clients.
        reap();
        // The refused client still gets an error in the protocol's form before its socket is
        // closed; no Client or thread is made for it.
        if (clients.size() >= args.maxClients) {
            const std::string refusal = sc::Error("too many clients (at most " + std::to_string(args.maxClients) + ")");
            net::SendAll(s, refusal.data(), refusal.size());
            net::Close(s);
            shared.Log("refused a client: " + std::to_string(args.maxClients) + (args.maxClients == 1 ? " is" : " are") +
                       " connected");
            continue;
        }
        // A std::list keeps its elements in place, so adding or erasing others does not disturb
        // this one. The numbers count up from 1 and are not given again after a client leaves.
        Running& r = clients.emplace_back();
        r.client = std::make_unique<Client>(shared, s, ++number);
        // The thread gets the bare pointer. It stays good because the Client is on the heap and is
        // destroyed only after the thread has been joined.
        Client* c = r.client.get();
        r.thread = std::thread([c] { c->Run(); });
    }
    // Ends the registration before the listener is closed. Releasing it waits for a wake in
    // progress, so WakeListener cannot be called on a closed socket.
    wake = {};
    // All clients are told to stop before the first join, so they wind down side by side and not
    // one after another.
    for (Running& r : clients) r.client->Stop();
    for (Running& r : clients) r.thread.join();
    net::Close(listener);
    net::Cleanup();
    return code;
}

}  // namespace brivet
