// brivet-sim: a Brivet device server on a TCP port, for demos and manual tests.
#include <brivetsim/simulator.h>

#include "sim_net.h"

#include <CLI/CLI.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <iostream>
#include <string>
#include <thread>

namespace {

// The handler does nothing but set this flag, and the loop in main polls it every 100 ms. The real
// shutdown thus runs on the main thread, since stopping threads or printing is not allowed inside
// a signal handler.
std::atomic<bool> g_stop{false};
// C linkage gives the function the form std::signal expects. The signal number is ignored because
// both registered signals mean the same thing: stop.
extern "C" void OnSignal(int) { g_stop = true; }

// What --help shows after the options.
constexpr const char* kDescription =
    "Serves the Brivet protocol on ADDRESS:PORT (default 127.0.0.1:7000; port 0\n"
    "picks a free one) until interrupted. Without --config it simulates a device\n"
    "with four CAN channels and accepts the user \"brivet\" with the password\n"
    "\"brivet\". With --traffic every client gets a data frame from channel 1\n"
    "every MS milliseconds. With --load every channel carries FPS frames per second\n"
    "from other nodes of the bus: a fixed set of 11-bit and 29-bit identifiers,\n"
    "mostly with 8 data bytes, some shorter; every client that has opened or\n"
    "otherwise addressed a channel gets its frames through its own filters.\n"
    "\n"
    "A data frame a client sends to a channel goes on its bus: every other client\n"
    "that has addressed the channel gets it (through its filters), the sender only\n"
    "with loopback on. Frames a client's device schedule or responder sends count\n"
    "as that client's own. A frame the channel record does not allow (a header length\n"
    "outside its mask, data or extra bytes outside its limits) is dropped.\n"
    "\n"
    "Each client gets a client id that no connected client holds (1 to 255; with\n"
    "all in use a newcomer's registration gets code 15 and its connection ends).\n"
    "What a client set up (filters, loopback, events, ISO 15765 registrations,\n"
    "options, schedules, responders) ends with its connection. A client that does\n"
    "not read loses its own frames once its 1 MiB output queue is full (logged);\n"
    "the others keep theirs.\n"
    "\n"
    "Every channel offers four preset speeds (125, 250, 500, 1000 kbit/s; 500 in\n"
    "force), IOCtl codes 0x00010001 (set speed), 0x00010002 (get speed) and 0xEC40\n"
    "(echo), events 1 bus off, 2 error passive and 3 error active, transmit\n"
    "loopback, filters (mode 1 applies them, default action 0 blocks, 1 passes),\n"
    "ISO 15765 registrations and bus load statistics.\n"
    "\n"
    "A simulated ECU on channel 1 takes diagnostic requests on identifier 7E0\n"
    "and answers on 7E8: 10 03 (extended session) -> 50 03 00 32 01 F4,\n"
    "22 F1 90 (read VIN) -> 62 F1 90 and 17 characters, 3E 00 (tester present)\n"
    "-> 7E 00; other requests get no answer. On the bus it speaks ISO 15765:\n"
    "a single frame 02 10 03 gets 06 50 03 00 32 01 F4 AA (padded with AA); a\n"
    "longer answer comes as a first frame, and the consecutive frames follow\n"
    "the tester's flow control (30 ..). Its answers reach every client that has\n"
    "addressed the channel as received bus traffic, through that client's\n"
    "filters. The ECU also takes a longer request in segments (first frame, its\n"
    "flow control 30 00 00, consecutive frames).\n"
    "\n"
    "The ISO 15765 (USDT) service of a channel is a node of its bus: it sends a\n"
    "registered client's transport message as single, first and consecutive\n"
    "frames under the receiver's flow control (block size, STmin, wait), collects\n"
    "answers on the registered receive identifier by sending flow control itself\n"
    "and delivers them whole. Every listener of the channel sees those frames.\n"
    "Registration codes: identifier size 0/3 by value (bit 31 or above 7FF:\n"
    "29-bit), 1 11-bit, 2 29-bit; padding 0 none, 1 00, 2 AA, 3 55; block values\n"
    "send identifier, receive identifier, 0x00WWBBSS (STmin, block size and the\n"
    "FC.WAIT frames accepted). A message for an identifier no block sends on goes\n"
    "out as one single frame when it fits, else it is dropped.\n"
    "\n"
    "The configuration file holds lines of the form key = value ('#' starts a comment):\n"
    "  user = NAME            password = TEXT\n"
    "  name = DEVICE NAME     version = TEXT      serial = TEXT\n"
    "  channel = number=N name=TEXT type=N subtype=N slot=N serial=TEXT version=TEXT\n"
    "            security=TEXT mask=N datamax=N datamin=N extramax=N extramin=N\n"
    "  ecu = CHANNEL REQUEST-ID REPLY-ID REQUEST -> ANSWER\n"
    "  ecu = CHANNEL REQUEST-ID REPLY-ID * -> negative\n"
    "One channel line per channel; every channel needs a number from 1 to 255.\n"
    "A file describes the whole device: without channel lines it has no channels,\n"
    "without ecu lines no ECU. Identifiers are CAN identifiers as candump writes\n"
    "them: 7E0 an 11-bit one (a two-byte header), 000007E0 a 29-bit one (four\n"
    "bytes); an ECU hears its identifier in both formats and answers in the\n"
    "format of the request (other even digit counts: header bytes as they are);\n"
    "requests and answers are hex bytes (\"22 F1 90\" or \"22F190\"), at most 4095.\n"
    "All ecu lines with the same channel and request identifier make one ECU and\n"
    "must name the same reply identifier. '* -> negative' makes that ECU answer\n"
    "every other request with 7F, the service byte and 11 (service not\n"
    "supported). See share/doc/zrbrivet/examples/ecu.conf.\n";

}  // namespace

int main(int argc, char** argv) {
    // These initial values are the defaults: an option that is not given leaves its variable
    // untouched, and capture_default_str() shows the value held at that moment in the help text. A
    // new default therefore belongs here, before the option is registered.
    std::string host = "127.0.0.1", config;
    unsigned port = 7000, traffic = 0, load = 0;
    CLI::App app{"brivet-sim: a Brivet device server on a TCP port, for demos and manual tests", "brivet-sim"};
    // CLI11 accepts options of the form /name by default on Windows. Turning that off makes the
    // command line parse alike on every platform.
    app.allow_windows_style_options(false);
    app.footer(kDescription);
    app.add_option("--host", host, "address or host name to listen on (127.0.0.1, ::1, localhost)")
        ->capture_default_str();
    // The range is checked during parse, so the later cast to uint16_t cannot cut the number:
    // 65535 passes, while 70000 ends as a usage error instead of turning into port 4464.
    app.add_option("--port", port, "port to listen on (0: a free one)")
        ->capture_default_str()
        ->check(CLI::Range(0, 65535));
    app.add_option("--config", config, "device description file (see below)");
    // The upper bound is one hour, 3600000 ms, which also fits the int that SetTraffic is given
    // below.
    app.add_option("--traffic", traffic, "a data frame from channel 1 to every client every MS milliseconds (0: none)")
        ->capture_default_str()
        ->check(CLI::Range(0, 3600000));
    app.add_option("--load", load,
                   "bus traffic on every channel, FPS frames per second each (8000: a 1 Mbit/s CAN bus at full load)")
        ->capture_default_str()
        ->check(CLI::Range(0, 8000));
    try {
        // A request for help leaves parse as an exception too. app.exit prints the fitting text
        // and returns 0 for help but a nonzero code for a real error, and those codes are folded
        // into 2.
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Usage errors exit 2, as brivet's do.
        return app.exit(e) == 0 ? 0 : 2;
    }

    // Without --config this built-in description is used as it is; otherwise the file is loaded
    // into the same object.
    brivetsim::DeviceConfig device = brivetsim::DeviceConfig::Default();
    if (!config.empty()) {
        std::string error;
        // A file that fails to load ends the program before a port is opened, so a mistake in it
        // cannot lead to a server running with the built-in device. Failures at run time exit 1,
        // apart from the 2 for usage errors.
        if (!device.Load(config, &error)) {
            std::cerr << "brivet-sim: " << error << "\n";
            return 1;
        }
    }
    // The simulator is built from the description, so loading has to be finished by here.
    brivetsim::Simulator sim(device);
    // The log shares standard output with the start and stop messages, while the reasons for a
    // failed start go to standard error.
    sim.SetLog(&std::cout);
    // Nobody reads the records of a standalone server.
    sim.SetRecording(false);
    // An IPv6 address is written in brackets before its port.
    const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    // Start takes the host as typed; the bracketed form serves only the messages, where ::1 and
    // port 7000 read as [::1]:7000.
    if (!sim.Start(host, static_cast<uint16_t>(port))) {
        // The reason may be empty, and then the message ends after the port, without a dangling
        // colon.
        const std::string why = brivetsim::net::ListenError();
        std::cerr << "brivet-sim: cannot listen on " << shown << ":" << port << (why.empty() ? "" : ": " + why)
                  << "\n";
        return 1;
    }
    // Traffic and load are set once the server listens. Both calls are made unconditionally,
    // because the default of 0 stands for none.
    sim.SetTraffic(static_cast<int>(traffic));
    sim.SetBusLoad(load);
    // The port is asked from the simulator because with --port 0 the number is known only after
    // Start. std::endl flushes, so a script that reads this line through a pipe gets the port at
    // once.
    std::cout << "brivet-sim: device \"" << device.name << "\" with " << device.channels.size()
              << " channels listening on " << shown << ":" << sim.Port() << std::endl;
    // Until these two calls an interrupt has its default effect and ends the process directly;
    // from here on it leads through the loop to Stop.
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Reached at most about 100 ms after the signal, the length of one sleep.
    sim.Stop();
    std::cout << "brivet-sim: stopped" << std::endl;
    // An interrupt is the normal way to end the server, so it counts as success.
    return 0;
}
