// The pass-thru functions against brivet-sim in process: the device, CAN and
// ISO 15765 channels, filters, periodic messages, IOCTLs, the receive queue's
// time-out and count rules, logging and the settings sources' portable parts.
#include <brivetsim/channels.h>
#include <brivetsim/simulator.h>

#include <zrbrivet/can.h>
#include <zrbrivet/zrbrivet.h>

#include "passthru.h"
#include "support/bytes.h"
#include "support/case_name.h"
#include "support/eventually.h"
#include "support/wait.h"

#include "net_reason.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using j2534d::DeviceSettings;
using j2534d::PassThru;
using zrtest::Bytes;
using zrtest::Eventually;
using zrtest::Hex;

PASSTHRU_MSG Msg(unsigned long protocol, const Bytes& data, unsigned long txFlags = 0) {
    PASSTHRU_MSG m{};
    m.ProtocolID = protocol;
    m.TxFlags = txFlags;
    m.DataSize = static_cast<unsigned long>(data.size());
    std::memcpy(m.Data, data.data(), data.size());
    return m;
}

Bytes DataOf(const PASSTHRU_MSG& m) { return Bytes(m.Data, m.Data + m.DataSize); }

const Bytes kVinAnswer = [] {
    Bytes b = Hex("62 f1 90");
    for (char c : std::string("ZRB0SIM0000000001")) b.push_back(static_cast<unsigned char>(c));
    return b;
}();

// Settings handed over by the test.
class FixedSettings : public j2534d::SettingsSource {
public:
    FixedSettings(DeviceSettings s, bool ok = true) : m_settings(std::move(s)), m_ok(ok) {}
    // A refusing source has filled in what it read before it refused, as the
    // file source does (the logging options among them).
    bool Load(DeviceSettings* settings, std::string* error) override {
        *settings = m_settings;
        if (!m_ok) {
            *error = "test source refuses";
            return false;
        }
        return true;
    }

private:
    DeviceSettings m_settings;
    bool m_ok;
};

DeviceSettings SettingsFor(uint16_t port, const std::string& password = "brivet") {
    DeviceSettings s;
    s.host = "127.0.0.1";
    s.port = port;
    s.user = "brivet";
    s.password = password;
    return s;
}

// A simulator, a device on it and helpers for channels.
class PassThruTest : public ::testing::Test {
protected:
    virtual brivetsim::DeviceConfig Config() { return brivetsim::DeviceConfig::Default(); }
    virtual DeviceSettings Settings() { return SettingsFor(sim->Port()); }

    void SetUp() override {
        sim = std::make_unique<brivetsim::Simulator>(Config());
        ASSERT_TRUE(sim->Start("127.0.0.1", 0));
        pt = std::make_unique<PassThru>(std::make_unique<FixedSettings>(Settings()));
        ASSERT_EQ(pt->Open(nullptr, &device), STATUS_NOERROR) << PassThru::LastError();
    }
    void TearDown() override {
        pt.reset();
        sim->Stop();
    }

    unsigned long Connect(unsigned long protocol, unsigned long flags = 0, unsigned long rate = 500000) {
        unsigned long ch = 0;
        EXPECT_EQ(pt->Connect(device, protocol, flags, rate, &ch), STATUS_NOERROR) << PassThru::LastError();
        return ch;
    }
    long Filter(unsigned long ch, unsigned long type, const Bytes& mask, const Bytes& pattern, unsigned long* id = nullptr,
                unsigned long protocol = CAN) {
        PASSTHRU_MSG m = Msg(protocol, mask), p = Msg(protocol, pattern);
        unsigned long ignored = 0;
        return pt->StartMsgFilter(ch, type, &m, &p, nullptr, id ? id : &ignored);
    }
    long FlowControl(unsigned long ch, uint32_t rx, uint32_t tx, unsigned long* id = nullptr) {
        auto idBytes = [](uint32_t v) {
            return Bytes{static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
                         static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
        };
        PASSTHRU_MSG m = Msg(ISO15765, Hex("ff ff ff ff")), p = Msg(ISO15765, idBytes(rx)), f = Msg(ISO15765, idBytes(tx));
        unsigned long ignored = 0;
        return pt->StartMsgFilter(ch, FLOW_CONTROL_FILTER, &m, &p, &f, id ? id : &ignored);
    }
    long Write(unsigned long ch, const PASSTHRU_MSG& m) {
        unsigned long n = 1;
        return pt->WriteMsgs(ch, &m, &n, 100);
    }
    // Reads one message within the time-out; empty when none comes.
    Bytes ReadOne(unsigned long ch, unsigned long timeout = 1000, PASSTHRU_MSG* out = nullptr) {
        PASSTHRU_MSG m{};
        unsigned long n = 1;
        const long rc = pt->ReadMsgs(ch, &m, &n, timeout);
        if (rc != STATUS_NOERROR || n != 1) return {};
        if (out) *out = m;
        return DataOf(m);
    }
    long SetConfig(unsigned long ch, unsigned long parameter, unsigned long value) {
        SCONFIG c{parameter, value};
        SCONFIG_LIST list{1, &c};
        return pt->Ioctl(ch, SET_CONFIG, &list, nullptr);
    }
    long GetConfig(unsigned long ch, unsigned long parameter, unsigned long* value) {
        SCONFIG c{parameter, 0};
        SCONFIG_LIST list{1, &c};
        const long rc = pt->Ioctl(ch, GET_CONFIG, &list, nullptr);
        *value = c.Value;
        return rc;
    }

    // Waits until the channel was given n messages in all.
    void AwaitDelivered(unsigned long ch, uint64_t n) {
        Eventually([&] { return pt->Delivered(ch) >= n; }, 10000);
        ASSERT_EQ(pt->Delivered(ch), n);
    }
    // A message as the bus carries it: the application's form (4 identifier
    // bytes, then the data) with the header of its format, 2 bytes for an
    // 11-bit identifier and 4 for a 29-bit one.
    static Bytes OnBus(const Bytes& message, bool extended = false) {
        return extended ? message : Bytes(message.begin() + 2, message.end());
    }
    // Another node puts the message on device channel 1's bus; the number of clients it reached.
    size_t FromBus(const Bytes& message, bool extended = false) {
        return sim->Channels().ReceiveFromBus(1, extended ? 4 : 2, OnBus(message, extended));
    }
    // The frames clients sent to a device channel, once at least n arrived (the
    // device takes them after the write returns); fewer when they do not come.
    std::vector<Bytes> Transmitted(uint8_t channel, size_t n) {
        std::vector<std::vector<uint8_t>> t;
        Eventually([&] {
            t = sim->Channels().Snapshot(channel).transmitted;
            return t.size() >= n;
        });
        return {t.begin(), t.end()};
    }

    std::unique_ptr<brivetsim::Simulator> sim;
    std::unique_ptr<PassThru> pt;
    unsigned long device = 0;
};

// ---- device ---------------------------------------------------------------------------------

TEST_F(PassThruTest, OneDeviceAtATimeAndCloseChecksItsId) {
    unsigned long second = 0;
    EXPECT_EQ(pt->Open(nullptr, &second), ERR_DEVICE_IN_USE);
    EXPECT_NE(PassThru::LastError(), "");
    EXPECT_EQ(pt->Open(nullptr, nullptr), ERR_NULL_PARAMETER);
    EXPECT_EQ(pt->Close(device + 1), ERR_INVALID_DEVICE_ID);
    EXPECT_EQ(pt->Close(device), STATUS_NOERROR);
    EXPECT_EQ(PassThru::LastError(), "");
    EXPECT_EQ(pt->Close(device), ERR_INVALID_DEVICE_ID);
    // Open again after a close, with a new id.
    ASSERT_EQ(pt->Open(nullptr, &second), STATUS_NOERROR);
    EXPECT_NE(second, device);
}

TEST_F(PassThruTest, AClosedDeviceTakesNoCalls) {
    const unsigned long ch = Connect(CAN);
    ASSERT_EQ(pt->Close(device), STATUS_NOERROR);
    const PASSTHRU_MSG m = Msg(CAN, Hex("00 00 07 e0 02 10 03"));
    EXPECT_EQ(Write(ch, m), ERR_INVALID_CHANNEL_ID);
    EXPECT_EQ(pt->Disconnect(ch), ERR_INVALID_CHANNEL_ID);
    unsigned long id = 0;
    EXPECT_EQ(pt->Connect(device, CAN, 0, 500000, &id), ERR_INVALID_DEVICE_ID);
    char a[80], b[80], c[80];
    EXPECT_EQ(pt->ReadVersion(device, a, b, c), ERR_INVALID_DEVICE_ID);
}

TEST_F(PassThruTest, ReadVersionNamesDeviceLibraryAndApi) {
    char fw[80] = {}, dll[80] = {}, api[80] = {};
    ASSERT_EQ(pt->ReadVersion(device, fw, dll, api), STATUS_NOERROR);
    EXPECT_STREQ(fw, "5.0.0");
    EXPECT_STREQ(dll, J2534D_TEST_VERSION);
    EXPECT_STREQ(api, "04.04");
    EXPECT_EQ(pt->ReadVersion(device, nullptr, dll, api), ERR_NULL_PARAMETER);
}

TEST_F(PassThruTest, ProgrammingVoltageIsRefusedAsTheDeviceHasNone) {
    EXPECT_EQ(pt->SetProgrammingVoltage(device, 15, 12000), ERR_NOT_SUPPORTED);
    EXPECT_NE(PassThru::LastError().find("programming voltage"), std::string::npos);
    EXPECT_EQ(pt->SetProgrammingVoltage(device, 4, 12000), ERR_PIN_INVALID);
    EXPECT_EQ(pt->SetProgrammingVoltage(device, 15, 30000), ERR_INVALID_IOCTL_VALUE);
    EXPECT_EQ(pt->SetProgrammingVoltage(device + 7, 15, 12000), ERR_INVALID_DEVICE_ID);
    unsigned long volts = 0;
    EXPECT_EQ(pt->Ioctl(device, READ_VBATT, nullptr, &volts), ERR_NOT_SUPPORTED);
    EXPECT_EQ(pt->Ioctl(device, READ_VBATT, nullptr, nullptr), ERR_NULL_PARAMETER);
}

struct OpenFailure {
    const char* name;
    std::string password;
    bool closedPort;
    bool sourceFails;
    long code;
};
void PrintTo(const OpenFailure& c, std::ostream* os) { *os << c.name; }

class OpenFails : public ::testing::TestWithParam<OpenFailure> {};

// The failure and its text reach the error log as well.
TEST_P(OpenFails, WithTheStandardCodeAndAText) {
    const OpenFailure& c = GetParam();
    brivetsim::Simulator sim;
    ASSERT_TRUE(sim.Start("127.0.0.1", 0));
    uint16_t port = sim.Port();
    if (c.closedPort) sim.Stop();  // nothing listens there any more
    DeviceSettings settings = SettingsFor(port, c.password);
    settings.logging = j2534d::kLogError;
    settings.loggingDirectory = ::testing::TempDir() + "j2534d_OpenFails_" + c.name;
    std::filesystem::create_directories(settings.loggingDirectory);
    PassThru pt(std::make_unique<FixedSettings>(settings, !c.sourceFails));
    unsigned long id = 0;
    EXPECT_EQ(pt.Open(nullptr, &id), c.code);
    const std::string text = PassThru::LastError();
    EXPECT_NE(text, "");
    EXPECT_EQ(text.find(c.password), std::string::npos);
    std::ifstream in(settings.loggingDirectory + "/j2534d.log");
    std::stringstream log;
    log << in.rdbuf();
    EXPECT_NE(log.str().find("ERROR status " + std::to_string(c.code) + ": " + text), std::string::npos) << log.str();
    EXPECT_EQ(log.str().find(c.password), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Device, OpenFails,
                         ::testing::Values(OpenFailure{"WrongPassword", "not-the-password", false, false, ERR_DEVICE_NOT_CONNECTED},
                                           OpenFailure{"NobodyListens", "brivet", true, false, ERR_DEVICE_NOT_CONNECTED},
                                           OpenFailure{"NoSettings", "brivet", false, true, ERR_FAILED}),
                         zrtest::CaseName());

// ---- connect ---------------------------------------------------------------------------------

struct ConnectCase {
    const char* name;
    unsigned long protocol, flags, rate;
    long code;
};
void PrintTo(const ConnectCase& c, std::ostream* os) { *os << c.name; }

class ConnectTable : public PassThruTest, public ::testing::WithParamInterface<ConnectCase> {};

TEST_P(ConnectTable, Answers) {
    const ConnectCase& c = GetParam();
    unsigned long ch = 0;
    EXPECT_EQ(pt->Connect(device, c.protocol, c.flags, c.rate, &ch), c.code) << PassThru::LastError();
    if (c.code == STATUS_NOERROR) {
        unsigned long rate = 0;
        ASSERT_EQ(GetConfig(ch, DATA_RATE, &rate), STATUS_NOERROR);
        EXPECT_EQ(rate, c.rate);
        // The device channel of pins 6/14 (channel 1) runs at the preset of that rate.
        const uint8_t preset = sim->Channels().Snapshot(1).speed;
        EXPECT_EQ(preset, c.rate == 125000 ? 1 : c.rate == 250000 ? 2 : c.rate == 500000 ? 3 : 4);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Channels, ConnectTable,
    ::testing::Values(ConnectCase{"Can500k", CAN, 0, 500000, STATUS_NOERROR},
                      ConnectCase{"Can250k29Bit", CAN, CAN_29BIT_ID, 250000, STATUS_NOERROR},
                      ConnectCase{"Iso15765At125kBothIds", ISO15765, CAN_ID_BOTH, 125000, STATUS_NOERROR},
                      ConnectCase{"Can1M", CAN, 0, 1000000, STATUS_NOERROR},
                      ConnectCase{"RateWithoutPreset", CAN, 0, 33333, ERR_INVALID_BAUDRATE},
                      ConnectCase{"KLineProtocol", ISO9141, 0, 10400, ERR_INVALID_PROTOCOL_ID},
                      ConnectCase{"UnknownProtocol", 0x77, 0, 500000, ERR_INVALID_PROTOCOL_ID},
                      ConnectCase{"KLineFlag", CAN, ISO9141_NO_CHECKSUM, 500000, ERR_INVALID_FLAGS}),
    zrtest::CaseName());

TEST_F(PassThruTest, ConnectRefusesSecondUseAndBadArguments) {
    const unsigned long ch = Connect(CAN);
    unsigned long other = 0;
    EXPECT_EQ(pt->Connect(device, CAN, 0, 500000, &other), ERR_CHANNEL_IN_USE);
    EXPECT_EQ(pt->Connect(device, CAN, 0, 500000, nullptr), ERR_NULL_PARAMETER);
    EXPECT_EQ(pt->Connect(device + 1, CAN, 0, 500000, &other), ERR_INVALID_DEVICE_ID);
    EXPECT_EQ(pt->Disconnect(ch + 100), ERR_INVALID_CHANNEL_ID);
    ASSERT_EQ(pt->Disconnect(ch), STATUS_NOERROR);
    EXPECT_EQ(pt->Disconnect(ch), ERR_INVALID_CHANNEL_ID);
    // Free again.
    EXPECT_EQ(pt->Connect(device, CAN, 0, 500000, &other), STATUS_NOERROR);
}

// ---- CAN ------------------------------------------------------------------------------------------

TEST_F(PassThruTest, CanRequestGetsTheEcuAnswerWithTheDeviceTimeStamp) {
    sim->SetDeviceTime(0x0000000123456789ull, true);
    const unsigned long ch = Connect(CAN);
    ASSERT_EQ(Filter(ch, PASS_FILTER, Hex("00 00 07 ff"), Hex("00 00 07 e8")), STATUS_NOERROR) << PassThru::LastError();
    ASSERT_EQ(Write(ch, Msg(CAN, Hex("00 00 07 e0 02 10 03"))), STATUS_NOERROR) << PassThru::LastError();
    PASSTHRU_MSG m{};
    EXPECT_EQ(ReadOne(ch, 1000, &m), Hex("00 00 07 e8 06 50 03 00 32 01 f4 aa"));
    EXPECT_EQ(m.ProtocolID, static_cast<unsigned long>(CAN));
    EXPECT_EQ(m.RxStatus, 0ul);
    EXPECT_EQ(m.Timestamp, 0x23456789ul);
    // The frame went out as written.
    EXPECT_EQ(Transmitted(1, 1), std::vector<Bytes>{OnBus(Hex("00 00 07 e0 02 10 03"))});
}

TEST_F(PassThruTest, WithoutAPassFilterNothingIsReceived) {
    const unsigned long ch = Connect(CAN);
    ASSERT_EQ(Write(ch, Msg(CAN, Hex("00 00 07 e0 02 10 03"))), STATUS_NOERROR);
    PASSTHRU_MSG m{};
    unsigned long n = 1;
    EXPECT_EQ(pt->ReadMsgs(ch, &m, &n, 200), ERR_BUFFER_EMPTY);
    EXPECT_EQ(n, 0ul);
    n = 1;
    EXPECT_EQ(pt->ReadMsgs(ch, &m, &n, 0), ERR_BUFFER_EMPTY);
    EXPECT_EQ(n, 0ul);
}

TEST_F(PassThruTest, ABlockFilterWinsOverAPassFilter) {
    const unsigned long ch = Connect(CAN);
    unsigned long block = 0;
    ASSERT_EQ(Filter(ch, PASS_FILTER, Hex("00 00 00 00"), Hex("00 00 00 00")), STATUS_NOERROR);
    ASSERT_EQ(Filter(ch, BLOCK_FILTER, Hex("00 00 07 ff"), Hex("00 00 07 e8"), &block), STATUS_NOERROR);
    ASSERT_EQ(FromBus(Hex("00 00 07 e8 01 02")), 0u);
    EXPECT_EQ(FromBus(Hex("00 00 01 23 03 04")), 1u);
    EXPECT_EQ(ReadOne(ch), Hex("00 00 01 23 03 04"));
    ASSERT_EQ(pt->StopMsgFilter(ch, block), STATUS_NOERROR);
    EXPECT_EQ(pt->StopMsgFilter(ch, block), ERR_INVALID_FILTER_ID);
    EXPECT_EQ(FromBus(Hex("00 00 07 e8 01 02")), 1u);
    EXPECT_EQ(ReadOne(ch), Hex("00 00 07 e8 01 02"));
}

TEST_F(PassThruTest, IdentifierLengthFollowsTheConnectFlags) {
    const unsigned long ch = Connect(CAN, CAN_29BIT_ID);
    ASSERT_EQ(Filter(ch, PASS_FILTER, Hex("00 00 00 00"), Hex("00 00 00 00")), STATUS_NOERROR);
    // An 11-bit frame is not for a 29-bit channel; a 29-bit one comes with its flag.
    FromBus(Hex("00 00 07 e8 01"));
    FromBus(Hex("18 da f1 10 02 50 03"), true);
    PASSTHRU_MSG m{};
    EXPECT_EQ(ReadOne(ch, 1000, &m), Hex("18 da f1 10 02 50 03"));
    EXPECT_EQ(m.RxStatus, static_cast<unsigned long>(CAN_29BIT_ID));
    EXPECT_EQ(ReadOne(ch, 100), Bytes{});
    EXPECT_EQ(Write(ch, Msg(CAN, Hex("00 00 07 e0 01"))), ERR_INVALID_MSG);
    EXPECT_EQ(Write(ch, Msg(CAN, Hex("18 da 10 f1 02 10 03"), CAN_29BIT_ID)), STATUS_NOERROR);
}

TEST_F(PassThruTest, LoopbackEchoComesMarkedBeforeTheAnswer) {
    const unsigned long ch = Connect(CAN);
    ASSERT_EQ(Filter(ch, PASS_FILTER, Hex("00 00 07 f0"), Hex("00 00 07 e0")), STATUS_NOERROR);
    unsigned long value = 9;
    ASSERT_EQ(GetConfig(ch, LOOPBACK, &value), STATUS_NOERROR);
    EXPECT_EQ(value, 0ul);
    ASSERT_EQ(SetConfig(ch, LOOPBACK, 1), STATUS_NOERROR) << PassThru::LastError();
    ASSERT_EQ(GetConfig(ch, LOOPBACK, &value), STATUS_NOERROR);
    EXPECT_EQ(value, 1ul);
    ASSERT_EQ(Write(ch, Msg(CAN, Hex("00 00 07 e0 02 10 03"))), STATUS_NOERROR);
    PASSTHRU_MSG echo{}, answer{};
    EXPECT_EQ(ReadOne(ch, 1000, &echo), Hex("00 00 07 e0 02 10 03"));
    EXPECT_EQ(echo.RxStatus, static_cast<unsigned long>(TX_MSG_TYPE));
    EXPECT_EQ(ReadOne(ch, 1000, &answer), Hex("00 00 07 e8 06 50 03 00 32 01 f4 aa"));
    EXPECT_EQ(answer.RxStatus, 0ul);
    EXPECT_EQ(SetConfig(ch, LOOPBACK, 2), ERR_INVALID_IOCTL_VALUE);
}

struct WriteCase {
    const char* name;
    unsigned long protocol;
    Bytes data;
    unsigned long txFlags;
    long code;
};
void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

class CanWriteTable : public PassThruTest, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(CanWriteTable, Answers) {
    const WriteCase& c = GetParam();
    const unsigned long ch = Connect(CAN);
    PASSTHRU_MSG m = Msg(c.protocol, c.data, c.txFlags);
    unsigned long n = 1;
    EXPECT_EQ(pt->WriteMsgs(ch, &m, &n, 0), c.code) << PassThru::LastError();
    EXPECT_EQ(n, c.code == STATUS_NOERROR ? 1ul : 0ul);
    if (c.code != STATUS_NOERROR) {
        EXPECT_NE(PassThru::LastError(), "");
    }
    // A marker frame after it: the bus saw the message before it only when it was accepted.
    const Bytes marker = Hex("00 00 05 55 aa");
    ASSERT_EQ(Write(ch, Msg(CAN, marker)), STATUS_NOERROR);
    std::vector<Bytes> want;
    if (c.code == STATUS_NOERROR) want.push_back(OnBus(c.data, (c.txFlags & CAN_29BIT_ID) != 0));
    want.push_back(OnBus(marker));
    EXPECT_EQ(Transmitted(1, want.size()), want);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, CanWriteTable,
    ::testing::Values(WriteCase{"IdentifierOnly", CAN, Hex("00 00 01 00"), 0, STATUS_NOERROR},
                      WriteCase{"EightDataBytes", CAN, Hex("00 00 01 00 1 2 3 4 5 6 7 8"), 0, STATUS_NOERROR},
                      WriteCase{"NineDataBytes", CAN, Hex("00 00 01 00 1 2 3 4 5 6 7 8 9"), 0, ERR_INVALID_MSG},
                      WriteCase{"ShortIdentifier", CAN, Hex("00 01 00"), 0, ERR_INVALID_MSG},
                      WriteCase{"ElevenBitIdentifierTooLarge", CAN, Hex("00 00 08 00 01"), 0, ERR_INVALID_MSG},
                      WriteCase{"OtherProtocol", ISO15765, Hex("00 00 07 e0 01"), 0, ERR_MSG_PROTOCOL_ID},
                      WriteCase{"TwentyNineBitOnElevenBitChannel", CAN, Hex("00 00 07 e0 01"), CAN_29BIT_ID, ERR_INVALID_MSG},
                      WriteCase{"PaddingFlagOnCanHasNoEffect", CAN, Hex("00 00 07 e0 01"), ISO15765_FRAME_PAD, STATUS_NOERROR},
                      WriteCase{"AddressingFlagOnCan", CAN, Hex("00 00 07 e0 01"), ISO15765_ADDR_TYPE, ERR_INVALID_FLAGS}),
    zrtest::CaseName());

TEST_F(PassThruTest, WriteAndReadCheckTheirArguments) {
    const unsigned long ch = Connect(CAN);
    PASSTHRU_MSG m = Msg(CAN, Hex("00 00 07 e0 01"));
    unsigned long n = 1;
    EXPECT_EQ(pt->WriteMsgs(ch, nullptr, &n, 0), ERR_NULL_PARAMETER);
    EXPECT_EQ(pt->WriteMsgs(ch, &m, nullptr, 0), ERR_NULL_PARAMETER);
    EXPECT_EQ(pt->WriteMsgs(ch + 9, &m, &n, 0), ERR_INVALID_CHANNEL_ID);
    EXPECT_EQ(pt->ReadMsgs(ch, nullptr, &n, 0), ERR_NULL_PARAMETER);
    EXPECT_EQ(pt->ReadMsgs(ch, &m, nullptr, 0), ERR_NULL_PARAMETER);
    EXPECT_EQ(pt->ReadMsgs(ch + 9, &m, &n, 0), ERR_INVALID_CHANNEL_ID);
    // A bad message in the middle: the ones before it went out and are counted.
    PASSTHRU_MSG batch[3] = {Msg(CAN, Hex("00 00 01 00 01")), Msg(CAN, Hex("00 00 01 00")), Msg(CAN, Hex("00 00"))};
    n = 3;
    EXPECT_EQ(pt->WriteMsgs(ch, batch, &n, 0), ERR_INVALID_MSG);
    EXPECT_EQ(n, 2ul);
}

TEST_F(PassThruTest, ReadReturnsWhatCameWhenTheTimeOutEnds) {
    const unsigned long ch = Connect(CAN);
    ASSERT_EQ(Filter(ch, PASS_FILTER, Hex("00 00 00 00"), Hex("00 00 00 00")), STATUS_NOERROR);
    for (int i = 0; i < 2; ++i) FromBus(Hex("00 00 01 23"));
    // Wait until both arrived, then ask for three with a time-out: two and ERR_TIMEOUT.
    PASSTHRU_MSG m[3]{};
    unsigned long n = 1;
    ASSERT_EQ(pt->ReadMsgs(ch, m, &n, 1000), STATUS_NOERROR);
    ASSERT_EQ(n, 1ul);
    FromBus(Hex("00 00 01 24"));
    n = 3;
    EXPECT_EQ(pt->ReadMsgs(ch, m, &n, 300), ERR_TIMEOUT);
    EXPECT_EQ(n, 2ul);
    EXPECT_EQ(DataOf(m[1]), Hex("00 00 01 24"));
    // A count of 0 reads nothing and succeeds.
    n = 0;
    EXPECT_EQ(pt->ReadMsgs(ch, m, &n, 0), STATUS_NOERROR);
    // Timeout 0 returns what is queued, fewer than asked, without an error.
    FromBus(Hex("00 00 01 25"));
    ASSERT_EQ(ReadOne(ch, 1000), Hex("00 00 01 25"));
    FromBus(Hex("00 00 01 26"));
    AwaitDelivered(ch, 5);
    n = 3;
    EXPECT_EQ(pt->ReadMsgs(ch, m, &n, 0), STATUS_NOERROR);
    EXPECT_EQ(n, 1ul);
}

// What a read answers by how many messages wait and how many it asks for:
// nothing at all is ERR_BUFFER_EMPTY whatever the time-out (applications poll
// with short time-outs and take anything else for a message), some but fewer
// than asked within a time-out ERR_TIMEOUT, fewer without one no error.
struct ReadCodeCase {
    const char* name;
    int queued;
    unsigned long wanted, timeout;
    long code;
    unsigned long got;
};
void PrintTo(const ReadCodeCase& c, std::ostream* os) { *os << c.name; }

class ReadCodeTable : public PassThruTest, public ::testing::WithParamInterface<ReadCodeCase> {};

TEST_P(ReadCodeTable, Answers) {
    const ReadCodeCase& c = GetParam();
    const unsigned long ch = Connect(CAN, CAN_ID_BOTH);
    ASSERT_EQ(Filter(ch, PASS_FILTER, Hex("00 00 00 00"), Hex("00 00 00 00")), STATUS_NOERROR);
    for (int i = 0; i < c.queued; ++i) sim->Channels().ReceiveFromBus(1, 4, Hex("00 00 01 23"));
    AwaitDelivered(ch, static_cast<uint64_t>(c.queued));
    PASSTHRU_MSG m[4]{};
    unsigned long n = c.wanted;
    EXPECT_EQ(pt->ReadMsgs(ch, m, &n, c.timeout), c.code) << PassThru::LastError();
    EXPECT_EQ(n, c.got);
}

INSTANTIATE_TEST_SUITE_P(
    Receive, ReadCodeTable,
    ::testing::Values(ReadCodeCase{"NothingWithinATimeOut", 0, 1, 100, ERR_BUFFER_EMPTY, 0},
                      ReadCodeCase{"NothingWithinATimeOutForSeveral", 0, 4, 100, ERR_BUFFER_EMPTY, 0},
                      ReadCodeCase{"NothingWithoutATimeOut", 0, 1, 0, ERR_BUFFER_EMPTY, 0},
                      ReadCodeCase{"FewerWithinATimeOut", 2, 4, 100, ERR_TIMEOUT, 2},
                      ReadCodeCase{"FewerWithoutATimeOut", 2, 4, 0, STATUS_NOERROR, 2},
                      ReadCodeCase{"AllWithinATimeOut", 2, 2, 100, STATUS_NOERROR, 2}),
    zrtest::CaseName());

// A refused call hands over nothing, and says so in the count.
struct EarlyRefusalCase {
    const char* name;
    bool read;
    unsigned long channelOffset;  // added to the connected channel's id
    bool nullMessages;
    long code;
};
void PrintTo(const EarlyRefusalCase& c, std::ostream* os) { *os << c.name; }

class EarlyRefusalTable : public PassThruTest, public ::testing::WithParamInterface<EarlyRefusalCase> {};

TEST_P(EarlyRefusalTable, LeavesTheCountAtZero) {
    const EarlyRefusalCase& c = GetParam();
    const unsigned long ch = Connect(CAN) + c.channelOffset;
    PASSTHRU_MSG m = Msg(CAN, Hex("00 00 07 e0 01"));
    unsigned long n = 3;
    const long rc = c.read ? pt->ReadMsgs(ch, c.nullMessages ? nullptr : &m, &n, 0)
                           : pt->WriteMsgs(ch, c.nullMessages ? nullptr : &m, &n, 0);
    EXPECT_EQ(rc, c.code);
    EXPECT_EQ(n, 0ul);
}

INSTANTIATE_TEST_SUITE_P(
    Receive, EarlyRefusalTable,
    ::testing::Values(EarlyRefusalCase{"ReadOnAnUnknownChannel", true, 9, false, ERR_INVALID_CHANNEL_ID},
                      EarlyRefusalCase{"ReadIntoNull", true, 0, true, ERR_NULL_PARAMETER},
                      EarlyRefusalCase{"WriteOnAnUnknownChannel", false, 9, false, ERR_INVALID_CHANNEL_ID},
                      EarlyRefusalCase{"WriteFromNull", false, 0, true, ERR_NULL_PARAMETER}),
    zrtest::CaseName());

TEST_F(PassThruTest, AFullQueueDropsTheOldestAndSaysSoOnce) {
    const unsigned long ch = Connect(CAN);
    ASSERT_EQ(Filter(ch, PASS_FILTER, Hex("00 00 00 00"), Hex("00 00 00 00")), STATUS_NOERROR);
    const size_t total = PassThru::kRxQueueLimit + 5;
    for (size_t i = 0; i < total; ++i)
        FromBus(Bytes{0, 0, 1, 0, static_cast<unsigned char>(i >> 8), static_cast<unsigned char>(i)});
    // Wait until the last one is queued: a read before would make room.
    Eventually([&] { return pt->Delivered(ch) >= total; }, 20000);
    ASSERT_EQ(pt->Delivered(ch), total);
    std::vector<PASSTHRU_MSG> all(total);
    unsigned long n = 0;
    n = static_cast<unsigned long>(total);
    EXPECT_EQ(pt->ReadMsgs(ch, all.data(), &n, 0), ERR_BUFFER_OVERFLOW);
    ASSERT_EQ(n, PassThru::kRxQueueLimit);
    // The first five are gone; the newest is last.
    EXPECT_EQ(DataOf(all[0]), (Bytes{0, 0, 1, 0, 0, 5}));
    EXPECT_EQ(DataOf(all[n - 1]),
              (Bytes{0, 0, 1, 0, static_cast<unsigned char>((total - 1) >> 8), static_cast<unsigned char>(total - 1)}));
    // Reported once.
    FromBus(Hex("00 00 01 00"));
    EXPECT_EQ(ReadOne(ch), Hex("00 00 01 00"));
}

// A data frame whose length fields claim far more than its body holds (a
// broken or hostile server) never reaches the application: the next message is
// the first it sees, whichever layer drops the frame.
TEST_F(PassThruTest, AFrameClaimingMoreThanItsBodyNeverReachesTheApplication) {
    const unsigned long ch = Connect(CAN);
    ASSERT_EQ(Filter(ch, PASS_FILTER, Hex("00 00 00 00"), Hex("00 00 00 00")), STATUS_NOERROR);
    brivetsim::Frame f = brivetsim::Frame::Data(1, brivetsim::kDestClient, 0, Hex("07 e8 11 11 11 11"));
    f.body[0] = 2;     // header length
    f.body[2] = 0xFF;  // data length 65535: the body holds 4
    f.body[3] = 0xFF;
    ASSERT_TRUE(sim->Send(sim->LastClient(), f));
    FromBus(Hex("00 00 07 e9 01 02 03"));
    EXPECT_EQ(ReadOne(ch, 10000), Hex("00 00 07 e9 01 02 03"));
    PASSTHRU_MSG m{};
    unsigned long n = 1;
    EXPECT_EQ(pt->ReadMsgs(ch, &m, &n, 0), ERR_BUFFER_EMPTY);
}

// A very long time-out waits: the deadline neither overflows (an immediate
// ERR_TIMEOUT, or undefined behaviour) nor ends before a message comes.
class LongReadWait : public PassThruTest, public ::testing::WithParamInterface<unsigned long> {};

TEST_P(LongReadWait, WaitsForTheMessage) {
    const unsigned long ch = Connect(CAN);
    ASSERT_EQ(Filter(ch, PASS_FILTER, Hex("00 00 00 00"), Hex("00 00 00 00")), STATUS_NOERROR);
    std::atomic<long> rc{-1};
    unsigned long n = 0;
    std::thread reader([&] {
        PASSTHRU_MSG m{};
        unsigned long k = 1;
        rc = pt->ReadMsgs(ch, &m, &k, GetParam());
        n = k;
    });
    const bool waited = Eventually([&] { return pt->Waiting(ch) == 1 || rc != -1; }, 20000) && rc == -1;
    FromBus(Hex("00 00 01 23"));  // ends the wait either way
    reader.join();
    EXPECT_TRUE(waited) << "the read returned at once with " << rc.load();
    EXPECT_EQ(rc.load(), STATUS_NOERROR) << PassThru::LastError();
    EXPECT_EQ(n, 1ul);
}

INSTANTIATE_TEST_SUITE_P(Receive, LongReadWait,
                         ::testing::Values(0xFFFFFFFFul, ~0ul, ~0ul / 2, ~0ul / 1000 + 1, ~0ul - 1000));

TEST_F(PassThruTest, BothIdentifierLengthsOnACanIdBothChannel) {
    const unsigned long ch = Connect(CAN, CAN_ID_BOTH);
    ASSERT_EQ(Filter(ch, PASS_FILTER, Hex("00 00 00 00"), Hex("00 00 00 00")), STATUS_NOERROR);
    FromBus(Hex("00 00 07 e8 01"));
    FromBus(Hex("18 da f1 10 02"), true);
    PASSTHRU_MSG a{}, b{};
    EXPECT_EQ(ReadOne(ch, 1000, &a), Hex("00 00 07 e8 01"));
    EXPECT_EQ(a.RxStatus, 0ul);
    EXPECT_EQ(ReadOne(ch, 1000, &b), Hex("18 da f1 10 02"));
    EXPECT_EQ(b.RxStatus, static_cast<unsigned long>(CAN_29BIT_ID));
    EXPECT_EQ(Write(ch, Msg(CAN, Hex("00 00 07 e0 01"))), STATUS_NOERROR);
    EXPECT_EQ(Write(ch, Msg(CAN, Hex("18 da 10 f1 01"), CAN_29BIT_ID)), STATUS_NOERROR);
}

TEST_F(PassThruTest, ClearRxBufferDropsQueuedMessages) {
    const unsigned long ch = Connect(CAN);
    ASSERT_EQ(Filter(ch, PASS_FILTER, Hex("00 00 00 00"), Hex("00 00 00 00")), STATUS_NOERROR);
    FromBus(Hex("00 00 01 23"));
    FromBus(Hex("00 00 01 24"));
    AwaitDelivered(ch, 2);
    ASSERT_EQ(ReadOne(ch), Hex("00 00 01 23"));
    ASSERT_EQ(pt->Ioctl(ch, CLEAR_RX_BUFFER, nullptr, nullptr), STATUS_NOERROR);
    EXPECT_EQ(ReadOne(ch, 100), Bytes{});
    EXPECT_EQ(pt->Ioctl(ch, CLEAR_TX_BUFFER, nullptr, nullptr), STATUS_NOERROR);
}

TEST_F(PassThruTest, FiltersAreBoundedAndClearedTogether) {
    const unsigned long ch = Connect(CAN);
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(Filter(ch, i % 2 ? BLOCK_FILTER : PASS_FILTER, Hex("00 00 07 ff"),
                         Bytes{0, 0, 1, static_cast<unsigned char>(i)}),
                  STATUS_NOERROR);
    EXPECT_EQ(Filter(ch, PASS_FILTER, Hex("00 00 07 ff"), Hex("00 00 07 e8")), ERR_EXCEEDED_LIMIT);
    EXPECT_EQ(sim->Channels().Snapshot(1).filters.begin()->second.size(), 10u);
    ASSERT_EQ(pt->Ioctl(ch, CLEAR_MSG_FILTERS, nullptr, nullptr), STATUS_NOERROR);
    EXPECT_TRUE(sim->Channels().Snapshot(1).filters.begin()->second.empty());
    // With the filters gone nothing passes.
    FromBus(Hex("00 00 01 00"));
    EXPECT_EQ(ReadOne(ch, 100), Bytes{});
    EXPECT_EQ(Filter(ch, PASS_FILTER, Hex("00 00 07 ff"), Hex("00 00 07 e8")), STATUS_NOERROR);
}

struct FilterCase {
    const char* name;
    unsigned long type;
    Bytes mask, pattern;
    bool withFlow;
    unsigned long maskProtocol;
    long code;
};
void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.name; }

class CanFilterTable : public PassThruTest, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(CanFilterTable, Answers) {
    const FilterCase& c = GetParam();
    const unsigned long ch = Connect(CAN);
    PASSTHRU_MSG m = Msg(c.maskProtocol, c.mask), p = Msg(CAN, c.pattern), f = Msg(CAN, Hex("00 00 07 e0"));
    unsigned long id = 0;
    EXPECT_EQ(pt->StartMsgFilter(ch, c.type, &m, &p, c.withFlow ? &f : nullptr, &id), c.code) << PassThru::LastError();
}

INSTANTIATE_TEST_SUITE_P(
    Filters, CanFilterTable,
    ::testing::Values(FilterCase{"PassOnIdentifier", PASS_FILTER, Hex("00 00 07 ff"), Hex("00 00 07 e8"), false, CAN, STATUS_NOERROR},
                      FilterCase{"PassOnFirstDataByte", PASS_FILTER, Hex("00 00 00 00 ff"), Hex("00 00 00 00 02"), false, CAN, STATUS_NOERROR},
                      FilterCase{"LengthsDiffer", PASS_FILTER, Hex("00 00 07 ff"), Hex("00 00 07"), false, CAN, ERR_INVALID_MSG},
                      FilterCase{"ThirteenBytes", BLOCK_FILTER, Bytes(13, 0), Bytes(13, 0), false, CAN, ERR_INVALID_MSG},
                      FilterCase{"FlowMessageOnPass", PASS_FILTER, Hex("00 00 07 ff"), Hex("00 00 07 e8"), true, CAN, ERR_INVALID_MSG},
                      FilterCase{"FlowControlOnCan", FLOW_CONTROL_FILTER, Hex("00 00 07 ff"), Hex("00 00 07 e8"), true, CAN, ERR_INVALID_MSG},
                      FilterCase{"UnknownType", 7, Hex("00 00 07 ff"), Hex("00 00 07 e8"), false, CAN, ERR_FAILED},
                      FilterCase{"MaskOfOtherProtocol", PASS_FILTER, Hex("00 00 07 ff"), Hex("00 00 07 e8"), false, ISO15765, ERR_MSG_PROTOCOL_ID}),
    zrtest::CaseName());

TEST_F(PassThruTest, FilterCallsCheckPointersAndIds) {
    const unsigned long ch = Connect(CAN);
    PASSTHRU_MSG m = Msg(CAN, Hex("00 00 07 ff"));
    unsigned long id = 0;
    EXPECT_EQ(pt->StartMsgFilter(ch, PASS_FILTER, nullptr, &m, nullptr, &id), ERR_NULL_PARAMETER);
    EXPECT_EQ(pt->StartMsgFilter(ch, PASS_FILTER, &m, nullptr, nullptr, &id), ERR_NULL_PARAMETER);
    EXPECT_EQ(pt->StartMsgFilter(ch, PASS_FILTER, &m, &m, nullptr, nullptr), ERR_NULL_PARAMETER);
    EXPECT_EQ(pt->StartMsgFilter(ch + 5, PASS_FILTER, &m, &m, nullptr, &id), ERR_INVALID_CHANNEL_ID);
    EXPECT_EQ(pt->StopMsgFilter(ch, 99), ERR_INVALID_FILTER_ID);
    EXPECT_EQ(pt->StopMsgFilter(ch + 5, 1), ERR_INVALID_CHANNEL_ID);
}

// ---- periodic messages ------------------------------------------------------------------------

TEST_F(PassThruTest, PeriodicMessageRunsOnTheDeviceUntilStopped) {
    const unsigned long ch = Connect(CAN);
    ASSERT_EQ(Filter(ch, PASS_FILTER, Hex("00 00 07 ff"), Hex("00 00 07 e8")), STATUS_NOERROR);
    const PASSTHRU_MSG present = Msg(CAN, Hex("00 00 07 e0 02 3e 00"));
    unsigned long id = 0;
    ASSERT_EQ(pt->StartPeriodicMsg(ch, &present, &id, 20), STATUS_NOERROR) << PassThru::LastError();
    EXPECT_EQ(sim->ScheduleCount(), 1u);
    // The ECU answers each one; the device's own copies stay out while loopback is off.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ReadOne(ch, 30000), Hex("00 00 07 e8 02 7e 00 aa aa aa aa aa")) << i;
    ASSERT_EQ(pt->StopPeriodicMsg(ch, id), STATUS_NOERROR);
    EXPECT_EQ(sim->ScheduleCount(), 0u);
    EXPECT_EQ(pt->StopPeriodicMsg(ch, id), ERR_INVALID_MSG_ID);
}

TEST_F(PassThruTest, PeriodicCopiesShowWithLoopbackOnly) {
    const unsigned long ch = Connect(CAN);
    ASSERT_EQ(Filter(ch, PASS_FILTER, Hex("00 00 07 00"), Hex("00 00 01 00")), STATUS_NOERROR);
    const PASSTHRU_MSG m = Msg(CAN, Hex("00 00 01 23 01"));
    unsigned long id = 0;
    ASSERT_EQ(pt->StartPeriodicMsg(ch, &m, &id, 10), STATUS_NOERROR);
    EXPECT_EQ(ReadOne(ch, 300), Bytes{});
    ASSERT_EQ(SetConfig(ch, LOOPBACK, 1), STATUS_NOERROR);
    ASSERT_EQ(pt->Ioctl(ch, CLEAR_RX_BUFFER, nullptr, nullptr), STATUS_NOERROR);
    PASSTHRU_MSG copy{};
    EXPECT_EQ(ReadOne(ch, 2000, &copy), Hex("00 00 01 23 01"));
    EXPECT_EQ(copy.RxStatus, static_cast<unsigned long>(TX_MSG_TYPE));
}

TEST_F(PassThruTest, PeriodicMessagesAreBoundedAndChecked) {
    const unsigned long ch = Connect(CAN);
    const PASSTHRU_MSG m = Msg(CAN, Hex("00 00 01 00 01"));
    unsigned long id = 0;
    EXPECT_EQ(pt->StartPeriodicMsg(ch, &m, &id, 4), ERR_INVALID_TIME_INTERVAL);
    EXPECT_EQ(pt->StartPeriodicMsg(ch, &m, &id, 65536), ERR_INVALID_TIME_INTERVAL);
    EXPECT_EQ(pt->StartPeriodicMsg(ch, nullptr, &id, 100), ERR_NULL_PARAMETER);
    const PASSTHRU_MSG iso = Msg(ISO15765, Hex("00 00 01 00 01"));
    EXPECT_EQ(pt->StartPeriodicMsg(ch, &iso, &id, 100), ERR_MSG_PROTOCOL_ID);
    for (int i = 0; i < 10; ++i) ASSERT_EQ(pt->StartPeriodicMsg(ch, &m, &id, 1000), STATUS_NOERROR) << i;
    EXPECT_EQ(pt->StartPeriodicMsg(ch, &m, &id, 1000), ERR_EXCEEDED_LIMIT);
    EXPECT_EQ(sim->ScheduleCount(), 10u);
    ASSERT_EQ(pt->Ioctl(ch, CLEAR_PERIODIC_MSGS, nullptr, nullptr), STATUS_NOERROR);
    EXPECT_EQ(sim->ScheduleCount(), 0u);
}

TEST_F(PassThruTest, DisconnectStopsThePeriodicMessagesAndRemovesTheFilters) {
    const unsigned long ch = Connect(CAN);
    ASSERT_EQ(Filter(ch, PASS_FILTER, Hex("00 00 07 ff"), Hex("00 00 07 e8")), STATUS_NOERROR);
    const PASSTHRU_MSG m = Msg(CAN, Hex("00 00 01 00 01"));
    unsigned long id = 0;
    ASSERT_EQ(pt->StartPeriodicMsg(ch, &m, &id, 1000), STATUS_NOERROR);
    ASSERT_EQ(pt->Disconnect(ch), STATUS_NOERROR);
    EXPECT_EQ(sim->ScheduleCount(), 0u);
    EXPECT_TRUE(sim->Channels().Snapshot(1).filters.begin()->second.empty());
}

// ---- ISO 15765 --------------------------------------------------------------------------------

TEST_F(PassThruTest, IsoTransportReadsTheVin) {
    const unsigned long ch = Connect(ISO15765);
    ASSERT_EQ(FlowControl(ch, 0x7E8, 0x7E0), STATUS_NOERROR) << PassThru::LastError();
    ASSERT_EQ(Write(ch, Msg(ISO15765, Hex("00 00 07 e0 22 f1 90"))), STATUS_NOERROR) << PassThru::LastError();
    PASSTHRU_MSG m{};
    Bytes want = Hex("00 00 07 e8");
    want.insert(want.end(), kVinAnswer.begin(), kVinAnswer.end());
    EXPECT_EQ(ReadOne(ch, 2000, &m), want);
    EXPECT_EQ(m.ProtocolID, static_cast<unsigned long>(ISO15765));
    EXPECT_EQ(m.RxStatus, 0ul);
}

// A message longer than a single frame needs the flow control a filter names.
const Bytes kTwoFrames = Hex("00 00 07 e0 2e f1 90 01 02 03 04 05");

TEST_F(PassThruTest, IsoTransportNeedsAFlowControlFilter) {
    const unsigned long ch = Connect(ISO15765);
    EXPECT_EQ(Write(ch, Msg(ISO15765, kTwoFrames)), ERR_NO_FLOW_CONTROL);
    unsigned long id = 0;
    ASSERT_EQ(FlowControl(ch, 0x7E8, 0x7E0, &id), STATUS_NOERROR);
    EXPECT_EQ(FlowControl(ch, 0x7E8, 0x7E1), ERR_NOT_UNIQUE);
    EXPECT_EQ(FlowControl(ch, 0x7E9, 0x7E0), ERR_NOT_UNIQUE);
    // Another ECU's pair is fine; a message for an identifier no filter sends on is not.
    EXPECT_EQ(FlowControl(ch, 0x7E9, 0x7E1), STATUS_NOERROR);
    EXPECT_EQ(Write(ch, Msg(ISO15765, Hex("00 00 07 df 01 02 03 04 05 06 07 08"))), ERR_NO_FLOW_CONTROL);
    // The device has one registration with both pairs.
    const auto reg = sim->Channels().Snapshot(1).usdt;
    ASSERT_EQ(reg.size(), 1u);
    EXPECT_EQ(reg.begin()->second.ids, (std::set<uint32_t>{0x7E0, 0x7E1}));
    // Without the filter the device is not asked to carry 7E0 any more.
    ASSERT_EQ(pt->StopMsgFilter(ch, id), STATUS_NOERROR);
    EXPECT_EQ(Write(ch, Msg(ISO15765, kTwoFrames)), ERR_NO_FLOW_CONTROL);
    EXPECT_EQ(sim->Channels().Snapshot(1).usdt.begin()->second.ids, (std::set<uint32_t>{0x7E1}));
}

// What a write to an identifier without a flow control filter does, by the
// message's length: a single frame goes out as one (a functional request), a
// longer message is refused.
struct UnnamedIdCase {
    const char* name;
    Bytes message;
    bool withFilters;
    long code;
};
void PrintTo(const UnnamedIdCase& c, std::ostream* os) { *os << c.name; }

class IsoUnnamedIdTable : public PassThruTest, public ::testing::WithParamInterface<UnnamedIdCase> {};

TEST_P(IsoUnnamedIdTable, SendsSingleFramesOnly) {
    const UnnamedIdCase& c = GetParam();
    const unsigned long ch = Connect(ISO15765);
    if (c.withFilters) {
        ASSERT_EQ(FlowControl(ch, 0x7E8, 0x7E0), STATUS_NOERROR) << PassThru::LastError();
    }
    EXPECT_EQ(Write(ch, Msg(ISO15765, c.message)), c.code) << PassThru::LastError();
    // The device's transport took what was sent, and only that.
    if (c.code == STATUS_NOERROR) {
        Eventually([&] { return !sim->Channels().Snapshot(1).usdtBus.empty(); });
        const auto carried = sim->Channels().Snapshot(1).usdtBus;
        ASSERT_EQ(carried.size(), 1u);
        // The identifier (in a header of either length), then the data.
        const Bytes data(c.message.begin() + 4, c.message.end());
        const Bytes got(carried[0].begin(), carried[0].end());
        ASSERT_GT(got.size(), data.size());
        uint32_t id = 0;
        for (size_t i = 0; i < got.size() - data.size(); ++i) id = (id << 8) | got[i];
        EXPECT_EQ(id, (uint32_t{c.message[2]} << 8) | c.message[3]);
        EXPECT_EQ(Bytes(got.end() - static_cast<long>(data.size()), got.end()), data);
    } else {
        EXPECT_TRUE(sim->Channels().Snapshot(1).usdtBus.empty());
    }
    if (!c.withFilters) return;
    // The ECU's answers on the filter's identifier still come as transport messages.
    ASSERT_EQ(Write(ch, Msg(ISO15765, Hex("00 00 07 e0 22 f1 90"))), STATUS_NOERROR) << PassThru::LastError();
    Bytes want = Hex("00 00 07 e8");
    want.insert(want.end(), kVinAnswer.begin(), kVinAnswer.end());
    EXPECT_EQ(ReadOne(ch, 5000), want);
}

INSTANTIATE_TEST_SUITE_P(
    Iso15765, IsoUnnamedIdTable,
    ::testing::Values(UnnamedIdCase{"FunctionalRequestBesideFilters", Hex("00 00 07 df 01 00"), true, STATUS_NOERROR},
                      UnnamedIdCase{"FunctionalRequestWithoutFilters", Hex("00 00 07 df 01 00"), false, STATUS_NOERROR},
                      UnnamedIdCase{"SevenDataBytes", Hex("00 00 07 df 1 2 3 4 5 6 7"), true, STATUS_NOERROR},
                      UnnamedIdCase{"EightDataBytes", Hex("00 00 07 df 1 2 3 4 5 6 7 8"), true, ERR_NO_FLOW_CONTROL},
                      UnnamedIdCase{"EightDataBytesWithoutFilters", Hex("00 00 07 df 1 2 3 4 5 6 7 8"), false,
                                    ERR_NO_FLOW_CONTROL}),
    zrtest::CaseName());

TEST_F(PassThruTest, IsoChannelRefusesWhatTheTransportCannotDo) {
    const unsigned long ch = Connect(ISO15765);
    EXPECT_EQ(Filter(ch, PASS_FILTER, Hex("00 00 07 ff"), Hex("00 00 07 e8"), nullptr, ISO15765), ERR_NOT_SUPPORTED);
    PASSTHRU_MSG m = Msg(ISO15765, Hex("00 00 07 ff")), p = Msg(ISO15765, Hex("00 00 07 e8")), f = Msg(ISO15765, Hex("00 00 07 e0"));
    unsigned long id = 0;
    EXPECT_EQ(pt->StartMsgFilter(ch, FLOW_CONTROL_FILTER, &m, &p, nullptr, &id), ERR_NULL_PARAMETER);
    PASSTHRU_MSG partial = Msg(ISO15765, Hex("00 00 07 00"));
    EXPECT_EQ(pt->StartMsgFilter(ch, FLOW_CONTROL_FILTER, &partial, &p, &f, &id), ERR_NOT_SUPPORTED);
    PASSTHRU_MSG ext = Msg(ISO15765, Hex("00 00 07 ff"), ISO15765_ADDR_TYPE);
    EXPECT_EQ(pt->StartMsgFilter(ch, FLOW_CONTROL_FILTER, &ext, &p, &f, &id), ERR_NOT_SUPPORTED);
    ASSERT_EQ(FlowControl(ch, 0x7E8, 0x7E0), STATUS_NOERROR);
    EXPECT_EQ(Write(ch, Msg(ISO15765, Hex("00 00 07 e0 22 f1 90"), ISO15765_ADDR_TYPE)), ERR_NOT_SUPPORTED);
    Bytes tooLong = Hex("00 00 07 e0");
    tooLong.resize(4 + 4096, 0x11);
    EXPECT_EQ(Write(ch, Msg(ISO15765, tooLong)), ERR_INVALID_MSG);
}

TEST_F(PassThruTest, IsoLoopbackEchoesTheSentMessage) {
    const unsigned long ch = Connect(ISO15765);
    ASSERT_EQ(FlowControl(ch, 0x7E8, 0x7E0), STATUS_NOERROR);
    ASSERT_EQ(SetConfig(ch, LOOPBACK, 1), STATUS_NOERROR);
    ASSERT_EQ(Write(ch, Msg(ISO15765, Hex("00 00 07 e0 3e 00"))), STATUS_NOERROR);
    PASSTHRU_MSG echo{};
    EXPECT_EQ(ReadOne(ch, 1000, &echo), Hex("00 00 07 e0 3e 00"));
    EXPECT_EQ(echo.RxStatus & TX_MSG_TYPE, static_cast<unsigned long>(TX_MSG_TYPE));
    EXPECT_EQ(ReadOne(ch, 1000), Hex("00 00 07 e8 7e 00"));
}

// ISO15765_FRAME_PAD on a message sets the padding code of the channel's
// transport registration (option byte 1, bits 1-2): 1, 0x00 to 8 bytes.
TEST_F(PassThruTest, IsoPaddingFlagSetsTheRegistrationsPaddingCode) {
    const unsigned long ch = Connect(ISO15765);
    ASSERT_EQ(FlowControl(ch, 0x7E8, 0x7E0), STATUS_NOERROR) << PassThru::LastError();
    auto padCode = [&] {
        const auto usdt = sim->Channels().Snapshot(1).usdt;
        return usdt.empty() || usdt.begin()->second.body.size() < 2 ? -1 : (usdt.begin()->second.body[1] >> 1) & 3;
    };
    EXPECT_EQ(padCode(), 0);
    for (const auto& [flags, code] : std::vector<std::pair<unsigned long, int>>{
             {ISO15765_FRAME_PAD, 1}, {ISO15765_FRAME_PAD, 1}, {0, 0}, {ISO15765_FRAME_PAD, 1}}) {
        ASSERT_EQ(Write(ch, Msg(ISO15765, Hex("00 00 07 e0 3e 00"), flags)), STATUS_NOERROR) << PassThru::LastError();
        EXPECT_EQ(padCode(), code) << "TxFlags " << flags;
        EXPECT_EQ(ReadOne(ch, 2000), Hex("00 00 07 e8 7e 00"));
    }
}

TEST_F(PassThruTest, IsoPeriodicTesterPresentGoesOutAsASingleFrame) {
    const unsigned long ch = Connect(ISO15765);
    const PASSTHRU_MSG present = Msg(ISO15765, Hex("00 00 07 e0 3e 00"), ISO15765_FRAME_PAD);
    unsigned long id = 0;
    ASSERT_EQ(pt->StartPeriodicMsg(ch, &present, &id, 10), STATUS_NOERROR) << PassThru::LastError();
    ASSERT_TRUE(sim->WaitForBusRecord(1, 30000));
    const auto record = sim->BusRecord();
    ASSERT_FALSE(record.empty());
    // The data frame body: 16 bytes of frame fields, then the 11-bit identifier, PCI byte, data, padding.
    const Bytes& body = record.front().body;
    ASSERT_GE(body.size(), 26u);
    EXPECT_EQ(Bytes(body.end() - 10, body.end()), Hex("07 e0 02 3e 00 00 00 00 00 00"));
    const PASSTHRU_MSG big = Msg(ISO15765, Hex("00 00 07 e0 1 2 3 4 5 6 7 8"));
    EXPECT_EQ(pt->StartPeriodicMsg(ch, &big, &id, 10), ERR_INVALID_MSG);
}

// ---- one CAN model on the bus -------------------------------------------------------------------

// Another program on the simulated bus, through the library: it listens on
// device channel 1 and puts frames on it. What it reads is what any other
// client (a bus monitor, another tool) sees of the J2534 application's traffic.
class BusPeer {
public:
    explicit BusPeer(uint16_t port) {
        m_session.SetTimeout(zrtest::kEventWaitMs);
        if (!m_session.BeginSession("127.0.0.1", "brivet", "brivet", 4, port)) return;
        for (bool more = m_session.GetFirstChannel(&m_channel); more; more = m_session.GetNextChannel(&m_channel)) {
            unsigned char n = 0;
            m_channel.GetNodeId(&n);
            // A command to the channel makes the session one of its listeners.
            if (n == 1) {
                m_ready = m_channel.EnableLoopback(false);
                break;
            }
        }
    }
    ~BusPeer() { m_session.EndSession(true); }
    bool Ready() const { return m_ready; }
    bool Send(zrcan::Id id, const Bytes& data) {
        zrcan::Message m;
        m.id = id;
        m.length = static_cast<uint8_t>(data.size());
        std::copy(data.begin(), data.end(), m.data);
        zrDataFrame f;
        return zrcan::ToDataFrame(m, &f) && m_session.SendFrame(&f, m_channel);
    }
    // The next data frame of the channel's bus; false when none comes.
    bool Next(zrDataFrame* frame) {
        return Eventually([&] { return m_session.RecvFrame(frame, true); });
    }

private:
    zrBrivet m_session;
    zrChannel m_channel;
    bool m_ready = false;
};

// The header length of a data frame, its header bits and its CAN message.
struct OnWire {
    unsigned char headerLength = 0, headerBits = 0;
    zrcan::Message message;
};
OnWire Read(const zrDataFrame& f) {
    OnWire w;
    f.GetHeaderLength(&w.headerLength);
    f.GetHeaderBits(&w.headerBits);
    EXPECT_TRUE(zrcan::FromDataFrame(f, &w.message));
    return w;
}

// The frame format on the wire is the message's CAN_29BIT_ID flag, whatever
// the identifier's value: an 11-bit identifier in a 2-byte header, a 29-bit
// one (000007E0 too) in a 4-byte header.
struct SendFormatCase {
    const char* name;
    unsigned long connectFlags;
    unsigned long txFlags;
    Bytes message;    // as the application writes it
    bool periodic;    // by PassThruStartPeriodicMsg instead of PassThruWriteMsgs
    uint32_t id;      // what the other client reads
    bool extended;
};
void PrintTo(const SendFormatCase& c, std::ostream* os) { *os << c.name; }

class SendFormatTable : public PassThruTest, public ::testing::WithParamInterface<SendFormatCase> {};

TEST_P(SendFormatTable, TheOtherClientSeesTheFormat) {
    const SendFormatCase& c = GetParam();
    BusPeer peer(sim->Port());
    ASSERT_TRUE(peer.Ready());
    const unsigned long ch = Connect(CAN, c.connectFlags);
    const PASSTHRU_MSG m = Msg(CAN, c.message, c.txFlags);
    unsigned long periodicId = 0;
    if (c.periodic)
        ASSERT_EQ(pt->StartPeriodicMsg(ch, &m, &periodicId, 1000), STATUS_NOERROR) << PassThru::LastError();
    else
        ASSERT_EQ(Write(ch, m), STATUS_NOERROR) << PassThru::LastError();
    zrDataFrame f;
    ASSERT_TRUE(peer.Next(&f));
    const OnWire w = Read(f);
    EXPECT_EQ(w.headerLength, c.extended ? 4 : 2);
    EXPECT_EQ(w.headerBits, c.extended ? 29 : 11);
    EXPECT_EQ(w.message.id, (zrcan::Id{c.id, c.extended}));
    EXPECT_EQ(Bytes(w.message.data, w.message.data + w.message.length), Bytes(c.message.begin() + 4, c.message.end()));
}

INSTANTIATE_TEST_SUITE_P(
    OneBus, SendFormatTable,
    ::testing::Values(
        SendFormatCase{"ElevenBit", 0, 0, Hex("00 00 07 e0 02 3e 00"), false, 0x7E0, false},
        SendFormatCase{"ElevenBitOnABothChannel", CAN_ID_BOTH, 0, Hex("00 00 07 df 02 01 00"), false, 0x7DF, false},
        SendFormatCase{"TwentyNineBit", CAN_29BIT_ID, CAN_29BIT_ID, Hex("18 da 10 f1 02 3e 00"), false, 0x18DA10F1, true},
        SendFormatCase{"TwentyNineBitBelow800", CAN_ID_BOTH, CAN_29BIT_ID, Hex("00 00 07 e0 02 3e 00"), false, 0x7E0, true},
        SendFormatCase{"TwentyNineBitZero", CAN_29BIT_ID, CAN_29BIT_ID, Hex("00 00 00 00 01"), false, 0, true},
        SendFormatCase{"PeriodicElevenBit", 0, 0, Hex("00 00 07 e0 02 3e 80"), true, 0x7E0, false},
        SendFormatCase{"PeriodicTwentyNineBitBelow800", CAN_ID_BOTH, CAN_29BIT_ID, Hex("00 00 07 e0 02 3e 80"), true, 0x7E0, true}),
    zrtest::CaseName());

// Frames another client puts on the bus reach the J2534 channel in both
// formats; RxStatus CAN_29BIT_ID is the frame's format, and a channel without
// CAN_ID_BOTH takes only its own.
struct ReceiveFormatCase {
    const char* name;
    unsigned long connectFlags;
    // What the channel reads of the frames below: data byte, RxStatus.
    std::vector<std::pair<unsigned char, unsigned long>> read;
};
void PrintTo(const ReceiveFormatCase& c, std::ostream* os) { *os << c.name; }

class ReceiveFormatTable : public PassThruTest, public ::testing::WithParamInterface<ReceiveFormatCase> {};

TEST_P(ReceiveFormatTable, RxStatusIsTheFramesFormat) {
    const ReceiveFormatCase& c = GetParam();
    BusPeer peer(sim->Port());
    ASSERT_TRUE(peer.Ready());
    const unsigned long ch = Connect(CAN, c.connectFlags);
    ASSERT_EQ(Filter(ch, PASS_FILTER, Hex("00"), Hex("00")), STATUS_NOERROR) << PassThru::LastError();
    // The frames, their data byte naming them; the last one, in the channel's
    // own format, ends the reading.
    const struct {
        zrcan::Id id;
        unsigned char data;
    } frames[] = {
        {{0x7E8, false}, 1},
        {{0x7E8, true}, 2},
        {{0x18DAF110, true}, 3},
        {{0x000, false}, 4},
        {{0x123, (c.connectFlags & CAN_29BIT_ID) != 0}, 0xFF},
    };
    for (const auto& f : frames) ASSERT_TRUE(peer.Send(f.id, Bytes{f.data}));
    std::vector<std::pair<unsigned char, unsigned long>> got;
    for (;;) {
        PASSTHRU_MSG m{};
        const Bytes data = ReadOne(ch, zrtest::kEventWaitMs, &m);
        ASSERT_EQ(data.size(), 5u) << "after " << got.size() << " messages";
        if (data[4] == 0xFF) break;
        got.emplace_back(data[4], m.RxStatus);
        // The identifier as the other client sent it.
        const auto& sent = *std::find_if(std::begin(frames), std::end(frames), [&](const auto& f) { return f.data == data[4]; });
        EXPECT_EQ(Bytes(data.begin(), data.begin() + 4),
                  (Bytes{static_cast<unsigned char>(sent.id.value >> 24), static_cast<unsigned char>(sent.id.value >> 16),
                         static_cast<unsigned char>(sent.id.value >> 8), static_cast<unsigned char>(sent.id.value)}));
    }
    EXPECT_EQ(got, c.read);
}

INSTANTIATE_TEST_SUITE_P(
    OneBus, ReceiveFormatTable,
    ::testing::Values(ReceiveFormatCase{"ElevenBitChannel", 0, {{1, 0}, {4, 0}}},
                      ReceiveFormatCase{"TwentyNineBitChannel", CAN_29BIT_ID, {{2, CAN_29BIT_ID}, {3, CAN_29BIT_ID}}},
                      ReceiveFormatCase{"BothFormats", CAN_ID_BOTH, {{1, 0}, {2, CAN_29BIT_ID}, {3, CAN_29BIT_ID}, {4, 0}}}),
    zrtest::CaseName());

// A pass or block filter is over the application's form of a message (the
// identifier in 4 bytes): it selects the same messages in either format, and
// a filter for one format never lets through or blocks a frame of the other.
struct FilterFormatCase {
    const char* name;
    unsigned long connectFlags;
    unsigned long type;
    Bytes mask, pattern;
    std::vector<unsigned char> read;  // data bytes of the frames below that the channel reads
};
void PrintTo(const FilterFormatCase& c, std::ostream* os) { *os << c.name; }

class FilterFormatTable : public PassThruTest, public ::testing::WithParamInterface<FilterFormatCase> {};

TEST_P(FilterFormatTable, FiltersSeeTheApplicationsMessage) {
    const FilterFormatCase& c = GetParam();
    BusPeer peer(sim->Port());
    ASSERT_TRUE(peer.Ready());
    const unsigned long ch = Connect(CAN, c.connectFlags);
    // A block filter is tried beside a filter that passes everything; the
    // frame that ends the reading (5FF) passes always.
    if (c.type == BLOCK_FILTER)
        ASSERT_EQ(Filter(ch, PASS_FILTER, Hex("00"), Hex("00")), STATUS_NOERROR) << PassThru::LastError();
    else
        ASSERT_EQ(Filter(ch, PASS_FILTER, Hex("ff ff ff ff"), Hex("00 00 05 ff")), STATUS_NOERROR) << PassThru::LastError();
    ASSERT_EQ(Filter(ch, c.type, c.mask, c.pattern), STATUS_NOERROR) << PassThru::LastError();
    // 07 E8 in a 2-byte header and 000007E8 look alike to a byte filter on
    // the frame; 07E8xxxx in a 4-byte header starts as 7E8 in a 2-byte one.
    const struct {
        zrcan::Id id;
        unsigned char data;
    } frames[] = {
        {{0x7E8, false}, 1},
        {{0x7E8, true}, 2},
        {{0x07E80000, true}, 3},
        {{0x7E9, false}, 4},
    };
    for (const auto& f : frames) ASSERT_TRUE(peer.Send(f.id, Bytes{f.data}));
    ASSERT_TRUE(peer.Send({0x5FF, (c.connectFlags & CAN_29BIT_ID) != 0}, Bytes{0xFF}));
    std::vector<unsigned char> got;
    for (;;) {
        const Bytes data = ReadOne(ch, zrtest::kEventWaitMs);
        ASSERT_EQ(data.size(), 5u) << "after " << got.size() << " messages";
        if (data[4] == 0xFF) break;
        got.push_back(data[4]);
    }
    EXPECT_EQ(got, c.read);
}

INSTANTIATE_TEST_SUITE_P(
    OneBus, FilterFormatTable,
    ::testing::Values(
        FilterFormatCase{"PassElevenBit", 0, PASS_FILTER, Hex("ff ff ff ff"), Hex("00 00 07 e8"), {1}},
        FilterFormatCase{"PassBothFormatsOnABothChannel", CAN_ID_BOTH, PASS_FILTER, Hex("ff ff ff ff"), Hex("00 00 07 e8"), {1, 2}},
        FilterFormatCase{"PassTwentyNineBit", CAN_29BIT_ID, PASS_FILTER, Hex("ff ff ff ff"), Hex("07 e8 00 00"), {3}},
        FilterFormatCase{"PassOnTheLastIdentifierByte", CAN_ID_BOTH, PASS_FILTER, Hex("00 00 00 ff"), Hex("00 00 00 e8"), {1, 2}},
        FilterFormatCase{"BlockElevenBit", 0, BLOCK_FILTER, Hex("ff ff ff ff"), Hex("00 00 07 e8"), {4}},
        FilterFormatCase{"BlockOnABothChannelIsExact", CAN_ID_BOTH, BLOCK_FILTER, Hex("00 00 ff ff"), Hex("00 00 07 e8"), {3, 4}},
        FilterFormatCase{"BlockTwentyNineBitPrefix", CAN_ID_BOTH, BLOCK_FILTER, Hex("ff ff"), Hex("07 e8"), {1, 2, 4}}),
    zrtest::CaseName());

// ISO 15765 transport messages carry their identifier in the same model: the
// request's header is 2 or 4 bytes by CAN_29BIT_ID, and a 29-bit flow control
// filter's identifiers reach the registration with bit 31 set.
struct IsoFormatCase {
    const char* name;
    unsigned long connectFlags;
    unsigned long txFlags;
    uint32_t rx, tx;
    Bytes request;     // as the application writes it
    Bytes onTheWire;   // the transport message the device is given: header, data
    uint32_t first, second;  // the registration's identifier block
};
void PrintTo(const IsoFormatCase& c, std::ostream* os) { *os << c.name; }

class IsoFormatTable : public PassThruTest, public ::testing::WithParamInterface<IsoFormatCase> {};

TEST_P(IsoFormatTable, TheTransportMessageHasTheFormat) {
    const IsoFormatCase& c = GetParam();
    const unsigned long ch = Connect(ISO15765, c.connectFlags);
    auto idBytes = [](uint32_t v) {
        return Bytes{static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
                     static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
    };
    PASSTHRU_MSG m = Msg(ISO15765, Hex("ff ff ff ff"), c.txFlags), p = Msg(ISO15765, idBytes(c.rx), c.txFlags),
                 f = Msg(ISO15765, idBytes(c.tx), c.txFlags);
    unsigned long id = 0;
    ASSERT_EQ(pt->StartMsgFilter(ch, FLOW_CONTROL_FILTER, &m, &p, &f, &id), STATUS_NOERROR) << PassThru::LastError();
    const auto reg = sim->Channels().Snapshot(1).usdt;
    ASSERT_EQ(reg.size(), 1u);
    const Bytes& body = reg.begin()->second.body;
    // Identifier size by value (option byte 0 bits 1-2), no padding (option byte 1 bits 1-2).
    EXPECT_EQ((body.at(0) >> 1) & 3, 0);
    EXPECT_EQ((body.at(1) >> 1) & 3, 0);
    const size_t block = 4 + 4 * size_t{body.at(3)};
    ASSERT_GE(body.size(), block + 12);
    EXPECT_EQ(Bytes(body.begin() + static_cast<long>(block), body.begin() + static_cast<long>(block) + 8),
              [&] {
                  Bytes b = idBytes(c.first);
                  const Bytes s = idBytes(c.second);
                  b.insert(b.end(), s.begin(), s.end());
                  return b;
              }());
    // The transport message as the device receives it: a data frame to its
    // transport service, the header length first among its fields, the
    // header and data after them.
    const size_t mark = sim->Record().size();
    ASSERT_EQ(Write(ch, Msg(ISO15765, c.request, c.txFlags)), STATUS_NOERROR) << PassThru::LastError();
    ASSERT_TRUE(sim->WaitForRecord(mark + 1, zrtest::kEventWaitMs));
    const brivetsim::Frame sent = sim->Record().at(mark).frame;
    ASSERT_EQ(sent.dest, brivetsim::kDestUSDT);
    constexpr size_t kFields = 16;
    ASSERT_GE(sent.body.size(), kFields + c.onTheWire.size());
    EXPECT_EQ(sent.body[0], c.onTheWire.size() - (c.request.size() - 4));
    EXPECT_EQ(Bytes(sent.body.begin() + kFields, sent.body.begin() + static_cast<long>(kFields + c.onTheWire.size())),
              c.onTheWire);
    // The other format of the same number has no flow control filter: a
    // message that needs flow control is refused there.
    Bytes longer = c.request;
    longer.resize(4 + 8, 0x55);
    EXPECT_EQ(Write(ch, Msg(ISO15765, longer, c.txFlags ^ CAN_29BIT_ID)),
              (c.connectFlags & CAN_ID_BOTH) ? ERR_NO_FLOW_CONTROL : ERR_INVALID_MSG);
}

INSTANTIATE_TEST_SUITE_P(
    OneBus, IsoFormatTable,
    ::testing::Values(IsoFormatCase{"ElevenBit", 0, 0, 0x7E8, 0x7E0, Hex("00 00 07 e0 22 f1 90"), Hex("07 e0 22 f1 90"),
                                    0x7E0, 0x7E8},
                      IsoFormatCase{"TwentyNineBit", CAN_29BIT_ID, CAN_29BIT_ID, 0x18DAF110, 0x18DA10F1,
                                    Hex("18 da 10 f1 22 f1 90"), Hex("18 da 10 f1 22 f1 90"), 0x98DA10F1, 0x98DAF110},
                      IsoFormatCase{"TwentyNineBitBelow800", CAN_ID_BOTH, CAN_29BIT_ID, 0x7E8, 0x7E0,
                                    Hex("00 00 07 e0 22 f1 90"), Hex("00 00 07 e0 22 f1 90"), 0x800007E0, 0x800007E8}),
    zrtest::CaseName());

// ---- IOCTL -----------------------------------------------------------------------------------

TEST_F(PassThruTest, DataRateChangesThePresetOrIsRefused) {
    const unsigned long ch = Connect(CAN);
    ASSERT_EQ(SetConfig(ch, DATA_RATE, 250000), STATUS_NOERROR) << PassThru::LastError();
    EXPECT_EQ(sim->Channels().Snapshot(1).speed, 2);
    unsigned long rate = 0;
    ASSERT_EQ(GetConfig(ch, DATA_RATE, &rate), STATUS_NOERROR);
    EXPECT_EQ(rate, 250000ul);
    EXPECT_EQ(SetConfig(ch, DATA_RATE, 300000), ERR_INVALID_BAUDRATE);
    EXPECT_NE(PassThru::LastError().find("250000"), std::string::npos);  // the text lists the presets
    EXPECT_EQ(sim->Channels().Snapshot(1).speed, 2);
}

struct ConfigCase {
    const char* name;
    unsigned long protocol, parameter, value;
    long getCode, setCode;
    unsigned long got;
};
void PrintTo(const ConfigCase& c, std::ostream* os) { *os << c.name; }

class ConfigTable : public PassThruTest, public ::testing::WithParamInterface<ConfigCase> {};

TEST_P(ConfigTable, GetAndSet) {
    const ConfigCase& c = GetParam();
    const unsigned long ch = Connect(c.protocol);
    unsigned long value = 12345;
    EXPECT_EQ(GetConfig(ch, c.parameter, &value), c.getCode) << PassThru::LastError();
    if (c.getCode == STATUS_NOERROR) {
        EXPECT_EQ(value, c.got);
    }
    EXPECT_EQ(SetConfig(ch, c.parameter, c.value), c.setCode) << PassThru::LastError();
    if (c.setCode != STATUS_NOERROR) {
        EXPECT_NE(PassThru::LastError(), "");
    }
    // GET_CONFIG reports what SET_CONFIG took, and the old value after a refusal.
    if (c.getCode == STATUS_NOERROR) {
        ASSERT_EQ(GetConfig(ch, c.parameter, &value), STATUS_NOERROR);
        EXPECT_EQ(value, c.setCode == STATUS_NOERROR ? c.value : c.got);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Parameters, ConfigTable,
    ::testing::Values(ConfigCase{"BlockSizeOnIso", ISO15765, ISO15765_BS, 0, STATUS_NOERROR, STATUS_NOERROR, 0},
                      ConfigCase{"OtherBlockSizeOnIso", ISO15765, ISO15765_BS, 0x20, STATUS_NOERROR, STATUS_NOERROR, 0},
                      ConfigCase{"LargestBlockSizeOnIso", ISO15765, ISO15765_BS, 0xFF, STATUS_NOERROR, STATUS_NOERROR, 0},
                      ConfigCase{"BlockSizeOutOfRange", ISO15765, ISO15765_BS, 0x100, STATUS_NOERROR, ERR_INVALID_IOCTL_VALUE, 0},
                      ConfigCase{"StMinOnIso", ISO15765, ISO15765_STMIN, 0, STATUS_NOERROR, STATUS_NOERROR, 0},
                      ConfigCase{"OtherStMinOnIso", ISO15765, ISO15765_STMIN, 20, STATUS_NOERROR, STATUS_NOERROR, 0},
                      ConfigCase{"StMinInMicroseconds", ISO15765, ISO15765_STMIN, 0xF5, STATUS_NOERROR, STATUS_NOERROR, 0},
                      ConfigCase{"StMinReservedCode", ISO15765, ISO15765_STMIN, 0x80, STATUS_NOERROR, ERR_INVALID_IOCTL_VALUE, 0},
                      ConfigCase{"StMinOutOfRange", ISO15765, ISO15765_STMIN, 0x100, STATUS_NOERROR, ERR_INVALID_IOCTL_VALUE, 0},
                      ConfigCase{"WaitFramesOnIso", ISO15765, ISO15765_WFT_MAX, 3, STATUS_NOERROR, STATUS_NOERROR, 0},
                      ConfigCase{"WaitFramesOutOfRange", ISO15765, ISO15765_WFT_MAX, 0x100, STATUS_NOERROR, ERR_INVALID_IOCTL_VALUE, 0},
                      ConfigCase{"BlockSizeTxFromEcu", ISO15765, BS_TX, 0xFFFF, STATUS_NOERROR, STATUS_NOERROR, 0xFFFF},
                      ConfigCase{"BlockSizeTxOwn", ISO15765, BS_TX, 8, STATUS_NOERROR, STATUS_NOERROR, 0xFFFF},
                      ConfigCase{"BlockSizeTxOutOfRange", ISO15765, BS_TX, 0x100, STATUS_NOERROR, ERR_INVALID_IOCTL_VALUE, 0xFFFF},
                      ConfigCase{"StMinTxOwn", ISO15765, STMIN_TX, 5, STATUS_NOERROR, STATUS_NOERROR, 0xFFFF},
                      ConfigCase{"StMinTxReservedCode", ISO15765, STMIN_TX, 0xFA, STATUS_NOERROR, ERR_INVALID_IOCTL_VALUE, 0xFFFF},
                      ConfigCase{"BlockSizeOnCan", CAN, ISO15765_BS, 0, ERR_NOT_SUPPORTED, ERR_NOT_SUPPORTED, 0},
                      ConfigCase{"KLineTimingOnCan", CAN, P1_MAX, 20, ERR_NOT_SUPPORTED, ERR_NOT_SUPPORTED, 0},
                      ConfigCase{"PinsOnPlainCan", CAN, J1962_PINS, 0x060E, ERR_NOT_SUPPORTED, ERR_NOT_SUPPORTED, 0}),
    zrtest::CaseName());

// Applications set rate, loopback and the transport's values in one call: a
// parameter the channel refuses keeps none of the others from taking effect,
// and the call answers with the first refusal.
TEST_F(PassThruTest, SetConfigAppliesEveryParameterAndAnswersTheFirstRefusal) {
    const unsigned long ch = Connect(ISO15765);
    SCONFIG list[] = {{DATA_RATE, 250000}, {P1_MAX, 20},          {LOOPBACK, 1},
                      {ISO15765_STMIN, 0x80}, {ISO15765_BS, 0x20}, {ISO15765_STMIN, 0}};
    SCONFIG_LIST l{static_cast<unsigned long>(std::size(list)), list};
    EXPECT_EQ(pt->Ioctl(ch, SET_CONFIG, &l, nullptr), ERR_NOT_SUPPORTED);
    EXPECT_NE(PassThru::LastError().find("0x00000007"), std::string::npos) << PassThru::LastError();  // P1_MAX
    unsigned long value = 0;
    EXPECT_EQ(sim->Channels().Snapshot(1).speed, 2);
    ASSERT_EQ(GetConfig(ch, DATA_RATE, &value), STATUS_NOERROR);
    EXPECT_EQ(value, 250000ul);
    ASSERT_EQ(GetConfig(ch, LOOPBACK, &value), STATUS_NOERROR);
    EXPECT_EQ(value, 1ul);
    ASSERT_EQ(GetConfig(ch, ISO15765_BS, &value), STATUS_NOERROR);
    EXPECT_EQ(value, 0x20ul);
}

// The identifier blocks of the channel's transport registration: first, second
// and third value of each.
std::vector<std::array<uint32_t, 3>> RegisteredBlocks(const brivetsim::SimChannelState& state) {
    std::vector<std::array<uint32_t, 3>> out;
    if (state.usdt.empty()) return out;
    const std::vector<uint8_t>& body = state.usdt.begin()->second.body;
    auto get32 = [&](size_t at) {
        return (uint32_t{body[at]} << 24) | (uint32_t{body[at + 1]} << 16) | (uint32_t{body[at + 2]} << 8) | body[at + 3];
    };
    if (body.size() < 4) return out;
    for (size_t at = 4 + 4 * size_t{body[3]}; at + 16 <= body.size(); at += 16)
        out.push_back({get32(at), get32(at + 4), get32(at + 8)});
    return out;
}

// Block size, STmin and the FC.WAIT limit reach the device in every identifier
// block (0x00WWBBSS), sent again when they change.
TEST_F(PassThruTest, TransportValuesReachEveryIdentifierBlock) {
    const unsigned long ch = Connect(ISO15765);
    ASSERT_EQ(FlowControl(ch, 0x7E8, 0x7E0), STATUS_NOERROR) << PassThru::LastError();
    ASSERT_EQ(FlowControl(ch, 0x7E9, 0x7E1), STATUS_NOERROR) << PassThru::LastError();
    using Blocks = std::vector<std::array<uint32_t, 3>>;
    EXPECT_EQ(RegisteredBlocks(sim->Channels().Snapshot(1)), (Blocks{{0x7E0, 0x7E8, 0}, {0x7E1, 0x7E9, 0}}));
    SCONFIG list[] = {{ISO15765_BS, 0x20}, {ISO15765_STMIN, 0x05}, {ISO15765_WFT_MAX, 2}};
    SCONFIG_LIST l{3, list};
    ASSERT_EQ(pt->Ioctl(ch, SET_CONFIG, &l, nullptr), STATUS_NOERROR) << PassThru::LastError();
    EXPECT_EQ(RegisteredBlocks(sim->Channels().Snapshot(1)),
              (Blocks{{0x7E0, 0x7E8, 0x00022005}, {0x7E1, 0x7E9, 0x00022005}}));
    // BS_TX and STMIN_TX have no place in the registration.
    ASSERT_EQ(SetConfig(ch, BS_TX, 4), STATUS_NOERROR);
    ASSERT_EQ(SetConfig(ch, ISO15765_STMIN, 0xF3), STATUS_NOERROR);
    EXPECT_EQ(RegisteredBlocks(sim->Channels().Snapshot(1)),
              (Blocks{{0x7E0, 0x7E8, 0x000220F3}, {0x7E1, 0x7E9, 0x000220F3}}));
}

TEST_F(PassThruTest, IoctlChecksIdsAndPointers) {
    const unsigned long ch = Connect(CAN);
    EXPECT_EQ(pt->Ioctl(ch, 0x77, nullptr, nullptr), ERR_INVALID_IOCTL_ID);
    EXPECT_EQ(pt->Ioctl(ch, GET_CONFIG, nullptr, nullptr), ERR_NULL_PARAMETER);
    SCONFIG_LIST empty{2, nullptr};
    EXPECT_EQ(pt->Ioctl(ch, SET_CONFIG, &empty, nullptr), ERR_NULL_PARAMETER);
    EXPECT_EQ(pt->Ioctl(ch + 3, CLEAR_RX_BUFFER, nullptr, nullptr), ERR_INVALID_CHANNEL_ID);
    EXPECT_EQ(pt->Ioctl(ch, FAST_INIT, nullptr, nullptr), ERR_NOT_SUPPORTED);
    // One bad parameter in a list stops there.
    SCONFIG list[2] = {{DATA_RATE, 0}, {P1_MAX, 0}};
    SCONFIG_LIST l{2, list};
    EXPECT_EQ(pt->Ioctl(ch, GET_CONFIG, &l, nullptr), ERR_NOT_SUPPORTED);
    EXPECT_EQ(list[0].Value, 500000ul);
}

// An ISO 15765 exchange as a CAN channel beside it sees it on the bus: the
// device's single frame and flow control frames, padded to 8 bytes with 0x00
// when the message asks for padding, as long as their content otherwise, and the
// flow control asking for the channel's block size and STmin.
struct BusViewCase {
    const char* name;
    unsigned long txFlags;
    unsigned long blockSize, stMin;
    Bytes request;                 // the single frame on 7E0
    std::vector<Bytes> flowControl;  // the device's flow control frames on 7E0
};
void PrintTo(const BusViewCase& c, std::ostream* os) { *os << c.name; }

class IsoBusView : public PassThruTest, public ::testing::WithParamInterface<BusViewCase> {};

TEST_P(IsoBusView, ShowsTheDevicesFrames) {
    const BusViewCase& c = GetParam();
    const unsigned long iso = Connect(ISO15765);
    const unsigned long can = Connect(CAN);
    ASSERT_EQ(FlowControl(iso, 0x7E8, 0x7E0), STATUS_NOERROR) << PassThru::LastError();
    ASSERT_EQ(Filter(can, PASS_FILTER, Hex("00 00 07 ff"), Hex("00 00 07 e0")), STATUS_NOERROR) << PassThru::LastError();
    SCONFIG list[] = {{ISO15765_BS, c.blockSize}, {ISO15765_STMIN, c.stMin}};
    SCONFIG_LIST l{2, list};
    ASSERT_EQ(pt->Ioctl(iso, SET_CONFIG, &l, nullptr), STATUS_NOERROR) << PassThru::LastError();
    ASSERT_EQ(Write(iso, Msg(ISO15765, Hex("00 00 07 e0 22 f1 90"), c.txFlags)), STATUS_NOERROR) << PassThru::LastError();
    Bytes vin = Hex("00 00 07 e8");
    vin.insert(vin.end(), kVinAnswer.begin(), kVinAnswer.end());
    EXPECT_EQ(ReadOne(iso, 10000), vin);
    // The tester's side of the exchange: the request, then flow control.
    std::vector<Bytes> seen;
    const size_t want = 1 + c.flowControl.size();
    Eventually([&] {
        const Bytes frame = ReadOne(can, 200);
        if (!frame.empty()) seen.push_back(frame);
        return seen.size() >= want;
    });
    std::vector<Bytes> expected{c.request};
    expected.insert(expected.end(), c.flowControl.begin(), c.flowControl.end());
    EXPECT_EQ(seen, expected);
}

// The VIN answer is 20 bytes: a first frame and two consecutive frames.
INSTANTIATE_TEST_SUITE_P(
    Iso15765, IsoBusView,
    ::testing::Values(BusViewCase{"Unpadded", 0, 0, 0, Hex("00 00 07 e0 03 22 f1 90"), {Hex("00 00 07 e0 30 00 00")}},
                      BusViewCase{"Padded", ISO15765_FRAME_PAD, 0, 0, Hex("00 00 07 e0 03 22 f1 90 00 00 00 00"),
                                  {Hex("00 00 07 e0 30 00 00 00 00 00 00 00")}},
                      BusViewCase{"BlockSizeOneAndStMin", 0, 1, 5, Hex("00 00 07 e0 03 22 f1 90"),
                                  {Hex("00 00 07 e0 30 01 05"), Hex("00 00 07 e0 30 01 05")}}),
    zrtest::CaseName());

// ---- pin-selected channels ------------------------------------------------------------------------

TEST_F(PassThruTest, PinSelectedChannelWaitsForItsPins) {
    unsigned long ch = 0;
    ASSERT_EQ(pt->Connect(device, CAN_PS, 0, 250000, &ch), STATUS_NOERROR) << PassThru::LastError();
    const PASSTHRU_MSG m = Msg(CAN_PS, Hex("00 00 07 e0 02 10 03"));
    EXPECT_EQ(Write(ch, m), ERR_PIN_INVALID);
    EXPECT_EQ(SetConfig(ch, J1962_PINS, 0x0102), ERR_PIN_INVALID);
    // Pins 3/11 are device channel 2 in the settings.
    ASSERT_EQ(SetConfig(ch, J1962_PINS, 0x030B), STATUS_NOERROR) << PassThru::LastError();
    EXPECT_EQ(sim->Channels().Snapshot(2).speed, 2);
    unsigned long pins = 0;
    ASSERT_EQ(GetConfig(ch, J1962_PINS, &pins), STATUS_NOERROR);
    EXPECT_EQ(pins, 0x030Bul);
    EXPECT_EQ(SetConfig(ch, J1962_PINS, 0x060E), ERR_CHANNEL_IN_USE);
    ASSERT_EQ(Write(ch, m), STATUS_NOERROR);
    EXPECT_EQ(Transmitted(2, 1), std::vector<Bytes>{OnBus(Hex("00 00 07 e0 02 10 03"))});
    // Plain CAN still has pins 6/14.
    EXPECT_NE(Connect(CAN), 0ul);
}

// Two channels that want the same device channel at the same moment: exactly
// one gets it, the other ERR_CHANNEL_IN_USE, round after round. A side is a
// plain connect (pins 6/14) or a pin selection on a pin-selected channel
// connected beforehand.
struct BindSide {
    unsigned long protocol;
    unsigned long pins;  // 0: a plain channel, bound by its connect
};
struct BindRace {
    const char* name;
    BindSide a, b;
};
void PrintTo(const BindRace& c, std::ostream* os) { *os << c.name; }

class BindRaceTable : public PassThruTest, public ::testing::WithParamInterface<BindRace> {};

TEST_P(BindRaceTable, OneChannelWinsTheDeviceChannel) {
    constexpr int kRounds = 100;
    const BindRace& c = GetParam();
    for (int round = 0; round < kRounds; ++round) {
        unsigned long ids[2] = {0, 0};
        const BindSide sides[2] = {c.a, c.b};
        for (int i = 0; i < 2; ++i) {
            if (sides[i].pins == 0) continue;
            ASSERT_EQ(pt->Connect(device, sides[i].protocol, 0, 500000, &ids[i]), STATUS_NOERROR);
        }
        std::atomic<int> ready{0};
        long rc[2] = {-1, -1};
        auto bind = [&](int i) {
            ++ready;
            while (ready < 2) std::this_thread::yield();
            rc[i] = sides[i].pins ? SetConfig(ids[i], J1962_PINS, sides[i].pins)
                                  : pt->Connect(device, sides[i].protocol, 0, 500000, &ids[i]);
        };
        std::thread other(bind, 1);
        bind(0);
        other.join();
        const int wins = (rc[0] == STATUS_NOERROR) + (rc[1] == STATUS_NOERROR);
        ASSERT_EQ(wins, 1) << "round " << round << ": " << rc[0] << " and " << rc[1];
        ASSERT_EQ(rc[0] == STATUS_NOERROR ? rc[1] : rc[0], ERR_CHANNEL_IN_USE) << "round " << round;
        for (unsigned long id : ids) {
            if (id == 0) continue;
            ASSERT_EQ(pt->Disconnect(id), STATUS_NOERROR);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    PinSelection, BindRaceTable,
    ::testing::Values(BindRace{"CanAndCanPsOnPins6And14", {CAN, 0}, {CAN_PS, 0x060E}},
                      BindRace{"Iso15765AndIso15765PsOnPins6And14", {ISO15765, 0}, {ISO15765_PS, 0x060E}},
                      BindRace{"CanPsAndCanOnPins6And14", {CAN_PS, 0x060E}, {CAN, 0}}),
    zrtest::CaseName());

// ---- the connection and threads -------------------------------------------------------------

// ---- CAN beside ISO 15765 ------------------------------------------------------------------

// Which second channel a device channel takes beside a first one: one of the
// other protocol family (a raw CAN monitor beside a UDS session), at the same
// rate; never two of one family.
struct ShareCase {
    const char* name;
    BindSide first, second;
    unsigned long secondRate;
    long code;
};
void PrintTo(const ShareCase& c, std::ostream* os) { *os << c.name; }

class ShareTable : public PassThruTest, public ::testing::WithParamInterface<ShareCase> {};

TEST_P(ShareTable, OnePerProtocolFamily) {
    const ShareCase& c = GetParam();
    unsigned long first = 0, second = 0;
    ASSERT_EQ(pt->Connect(device, c.first.protocol, 0, 500000, &first), STATUS_NOERROR) << PassThru::LastError();
    if (c.first.pins) {
        ASSERT_EQ(SetConfig(first, J1962_PINS, c.first.pins), STATUS_NOERROR) << PassThru::LastError();
    }
    long rc = pt->Connect(device, c.second.protocol, 0, c.secondRate, &second);
    if (rc == STATUS_NOERROR && c.second.pins) rc = SetConfig(second, J1962_PINS, c.second.pins);
    EXPECT_EQ(rc, c.code) << PassThru::LastError();
    // The first channel keeps its device channel, whatever the second got.
    unsigned long rate = 0;
    ASSERT_EQ(GetConfig(first, DATA_RATE, &rate), STATUS_NOERROR);
    EXPECT_EQ(rate, 500000ul);
}

INSTANTIATE_TEST_SUITE_P(
    Channels, ShareTable,
    ::testing::Values(ShareCase{"CanBesideIso15765", {ISO15765, 0}, {CAN, 0}, 500000, STATUS_NOERROR},
                      ShareCase{"Iso15765BesideCan", {CAN, 0}, {ISO15765, 0}, 500000, STATUS_NOERROR},
                      ShareCase{"CanPsBesideIso15765PsOnPins3And11", {ISO15765_PS, 0x030B}, {CAN_PS, 0x030B}, 500000, STATUS_NOERROR},
                      ShareCase{"CanPsOnPins6And14BesideIso15765", {ISO15765, 0}, {CAN_PS, 0x060E}, 500000, STATUS_NOERROR},
                      ShareCase{"CanPsBesideCanOnPins6And14", {CAN, 0}, {CAN_PS, 0x060E}, 500000, ERR_CHANNEL_IN_USE},
                      ShareCase{"Iso15765PsBesideIso15765", {ISO15765, 0}, {ISO15765_PS, 0x060E}, 500000, ERR_CHANNEL_IN_USE},
                      ShareCase{"CanBesideIso15765AtAnotherRate", {ISO15765, 0}, {CAN, 0}, 250000, ERR_INVALID_BAUDRATE}),
    zrtest::CaseName());

// A CAN channel and an ISO 15765 channel on one device channel: each gets what
// its protocol and filters select, a rate change is the bus's, and either
// keeps working when the other is disconnected.
TEST_F(PassThruTest, CanAndIso15765ShareADeviceChannel) {
    unsigned long iso = Connect(ISO15765);
    const unsigned long can = Connect(CAN, CAN_ID_BOTH);
    ASSERT_NE(iso, 0ul);
    ASSERT_NE(can, 0ul);
    ASSERT_EQ(FlowControl(iso, 0x7E8, 0x7E0), STATUS_NOERROR) << PassThru::LastError();
    ASSERT_EQ(Filter(can, PASS_FILTER, Hex("00 00 07 ff"), Hex("00 00 07 e8")), STATUS_NOERROR) << PassThru::LastError();
    Bytes vin = Hex("00 00 07 e8");
    vin.insert(vin.end(), kVinAnswer.begin(), kVinAnswer.end());
    const Bytes session = Hex("00 00 07 e8 06 50 03 00 32 01 f4 aa");
    auto canExchange = [&] {
        EXPECT_EQ(Write(can, Msg(CAN, Hex("00 00 07 e0 02 10 03"))), STATUS_NOERROR) << PassThru::LastError();
        EXPECT_EQ(ReadOne(can, 5000), session);
    };
    auto isoExchange = [&] {
        EXPECT_EQ(Write(iso, Msg(ISO15765, Hex("00 00 07 e0 22 f1 90"))), STATUS_NOERROR) << PassThru::LastError();
        EXPECT_EQ(ReadOne(iso, 5000), vin);
    };
    isoExchange();
    // The CAN channel may have seen the exchange's frames on the bus (its
    // answer's first and consecutive frames on 7E8): a monitor does.
    ASSERT_EQ(pt->Ioctl(can, CLEAR_RX_BUFFER, nullptr, nullptr), STATUS_NOERROR);
    canExchange();
    // A frame from another node reaches the CAN channel through its pass filter only.
    sim->Channels().ReceiveFromBus(1, 4, Hex("00 00 01 23 01"));
    sim->Channels().ReceiveFromBus(1, 4, Hex("00 00 07 e8 01 02"));
    EXPECT_EQ(ReadOne(can, 5000), Hex("00 00 07 e8 01 02"));
    // The rate is the device channel's: both channels report the change.
    ASSERT_EQ(SetConfig(can, DATA_RATE, 250000), STATUS_NOERROR) << PassThru::LastError();
    unsigned long rate = 0;
    ASSERT_EQ(GetConfig(iso, DATA_RATE, &rate), STATUS_NOERROR);
    EXPECT_EQ(rate, 250000ul);
    EXPECT_EQ(sim->Channels().Snapshot(1).speed, 2);
    // Either keeps working without the other.
    ASSERT_EQ(pt->Disconnect(iso), STATUS_NOERROR);
    EXPECT_TRUE(sim->Channels().Snapshot(1).usdt.empty());
    canExchange();
    iso = 0;
    ASSERT_EQ(pt->Connect(device, ISO15765, 0, 250000, &iso), STATUS_NOERROR) << PassThru::LastError();
    ASSERT_EQ(FlowControl(iso, 0x7E8, 0x7E0), STATUS_NOERROR) << PassThru::LastError();
    ASSERT_EQ(SetConfig(can, LOOPBACK, 1), STATUS_NOERROR);
    ASSERT_EQ(pt->Disconnect(can), STATUS_NOERROR);
    EXPECT_TRUE(sim->Channels().Snapshot(1).loopback.empty());
    isoExchange();
}

// The server goes away: a reader waiting on the channel learns it at once,
// every call that needs the device says so, PassThruClose works, and once the
// server is back on its port PassThruOpen and an exchange work again.
TEST_F(PassThruTest, ALostDeviceIsNotConnectedUntilOpenedAgain) {
    const unsigned long ch = Connect(CAN);
    ASSERT_EQ(Filter(ch, PASS_FILTER, Hex("00 00 07 ff"), Hex("00 00 07 e8")), STATUS_NOERROR);
    const uint16_t port = sim->Port();
    std::atomic<long> readRc{-1};
    std::thread reader([&] {
        PASSTHRU_MSG m{};
        unsigned long n = 1;
        readRc = pt->ReadMsgs(ch, &m, &n, 2 * zrtest::kEventWaitMs);
    });
    ASSERT_TRUE(Eventually([&] { return pt->Waiting(ch) == 1; }));
    sim->Stop();
    reader.join();
    EXPECT_EQ(readRc.load(), ERR_DEVICE_NOT_CONNECTED) << PassThru::LastError();

    const PASSTHRU_MSG request = Msg(CAN, Hex("00 00 07 e0 02 10 03"));
    const std::vector<std::pair<const char*, std::function<long()>>> calls = {
        {"PassThruReadMsgs", [&] {
             PASSTHRU_MSG m{};
             unsigned long n = 1;
             return pt->ReadMsgs(ch, &m, &n, 0);
         }},
        {"PassThruWriteMsgs", [&] { return Write(ch, request); }},
        {"PassThruStartMsgFilter", [&] { return Filter(ch, PASS_FILTER, Hex("00 00 07 ff"), Hex("00 00 07 e9")); }},
        {"PassThruStartPeriodicMsg", [&] {
             unsigned long id = 0;
             return pt->StartPeriodicMsg(ch, &request, &id, 100);
         }},
        {"SET_CONFIG", [&] { return SetConfig(ch, LOOPBACK, 1); }},
        {"PassThruConnect", [&] {
             unsigned long other = 0;
             return pt->Connect(device, ISO15765_PS, 0, 500000, &other);
         }},
    };
    for (const auto& [name, call] : calls) {
        EXPECT_EQ(call(), ERR_DEVICE_NOT_CONNECTED) << name << ": " << PassThru::LastError();
        EXPECT_EQ(PassThru::LastError(), "the connection to the device is lost") << name;
    }

    // The server comes back on the same port.
    sim = std::make_unique<brivetsim::Simulator>(Config());
    ASSERT_TRUE(sim->Start("127.0.0.1", port));
    ASSERT_EQ(pt->Close(device), STATUS_NOERROR) << PassThru::LastError();
    ASSERT_EQ(pt->Open(nullptr, &device), STATUS_NOERROR) << PassThru::LastError();
    const unsigned long again = Connect(CAN);
    ASSERT_EQ(Filter(again, PASS_FILTER, Hex("00 00 07 ff"), Hex("00 00 07 e8")), STATUS_NOERROR);
    ASSERT_EQ(Write(again, request), STATUS_NOERROR) << PassThru::LastError();
    EXPECT_EQ(ReadOne(again, zrtest::kEventWaitMs), Hex("00 00 07 e8 06 50 03 00 32 01 f4 aa"));
}

// A writer whose device command waits for the device holds up no reader: while
// the device sits on one thread's rate command, another thread reads a frame
// that arrives meanwhile on the same channel. (The device holds the command
// until the frame has been read, or the generous limit.)
TEST_F(PassThruTest, AReaderIsNotHeldUpByAWritersDeviceCommand) {
    const unsigned long ch = Connect(CAN);
    ASSERT_EQ(Filter(ch, PASS_FILTER, Hex("00 00 07 ff"), Hex("00 00 07 e8")), STATUS_NOERROR);
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> once{false};
    sim->SetHandler(1, brivetsim::kCmdSetSpeed, [&, released](brivetsim::Simulator&, const brivetsim::Request&) {
        if (!once.exchange(true)) entered.set_value();
        released.wait_for(std::chrono::milliseconds(zrtest::kEventWaitMs));
        return brivetsim::Reply{};
    });
    std::atomic<bool> writing{true};
    std::thread writer([&] {
        SetConfig(ch, DATA_RATE, 500000);
        writing = false;
    });
    ASSERT_EQ(entered.get_future().wait_for(std::chrono::milliseconds(zrtest::kEventWaitMs)), std::future_status::ready);
    FromBus(Hex("00 00 07 e8 01 02"));
    const Bytes got = ReadOne(ch, zrtest::kEventWaitMs);
    const bool writerStillWaiting = writing;
    release.set_value();
    writer.join();
    EXPECT_EQ(got, Hex("00 00 07 e8 01 02"));
    EXPECT_TRUE(writerStillWaiting) << "the read ended only after the writer's command";
}

// The library's copies of ISO 15765 messages carry the device's time without
// asking the device for it: the frames the server receives during the
// exchanges are the transport messages and nothing else, and each copy is
// stamped no later than the answer that follows it, and not long before.
TEST_F(PassThruTest, IsoCopiesAreStampedWithoutAskingTheDevice) {
    // A device clock far from the local one, read when the device opens.
    sim->SetDeviceTime(0x0000000123456789ull, false);
    ASSERT_EQ(pt->Close(device), STATUS_NOERROR);
    ASSERT_EQ(pt->Open(nullptr, &device), STATUS_NOERROR) << PassThru::LastError();
    const unsigned long ch = Connect(ISO15765);
    ASSERT_EQ(FlowControl(ch, 0x7E8, 0x7E0), STATUS_NOERROR) << PassThru::LastError();
    ASSERT_EQ(SetConfig(ch, LOOPBACK, 1), STATUS_NOERROR);
    constexpr int kExchanges = 5;
    const size_t mark = sim->Record().size();
    for (int i = 0; i < kExchanges; ++i) {
        ASSERT_EQ(Write(ch, Msg(ISO15765, Hex("00 00 07 e0 3e 00"))), STATUS_NOERROR) << PassThru::LastError();
        PASSTHRU_MSG echo{}, answer{};
        ASSERT_EQ(ReadOne(ch, zrtest::kEventWaitMs, &echo), Hex("00 00 07 e0 3e 00")) << i;
        ASSERT_EQ(echo.RxStatus & TX_MSG_TYPE, static_cast<unsigned long>(TX_MSG_TYPE));
        ASSERT_EQ(ReadOne(ch, zrtest::kEventWaitMs, &answer), Hex("00 00 07 e8 7e 00")) << i;
        const uint32_t before = static_cast<uint32_t>(answer.Timestamp - echo.Timestamp);
        EXPECT_LT(before, 10'000'000u) << i << ": copy " << echo.Timestamp << ", answer " << answer.Timestamp;
    }
    const auto record = sim->Record();
    ASSERT_EQ(record.size() - mark, static_cast<size_t>(kExchanges));
    for (size_t i = mark; i < record.size(); ++i) EXPECT_EQ(record[i].frame.dest, brivetsim::kDestUSDT) << i;
}

TEST_F(PassThruTest, LostConnectionIsReportedAsNotConnected) {
    const unsigned long ch = Connect(CAN);
    ASSERT_TRUE(sim->CloseClient(sim->LastClient()));
    long rc = STATUS_NOERROR;
    for (int i = 0; i < 200 && rc == STATUS_NOERROR; ++i) {
        rc = Write(ch, Msg(CAN, Hex("00 00 07 e0 01")));
        if (rc == STATUS_NOERROR) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(rc, ERR_DEVICE_NOT_CONNECTED) << PassThru::LastError();
}

TEST_F(PassThruTest, OneThreadReadsWhileAnotherWrites) {
    const unsigned long ch = Connect(CAN);
    ASSERT_EQ(Filter(ch, PASS_FILTER, Hex("00 00 07 ff"), Hex("00 00 07 e8")), STATUS_NOERROR);
    constexpr int kRequests = 30;
    std::atomic<int> received{0};
    std::thread reader([&] {
        PASSTHRU_MSG m[4]{};
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (received < kRequests && std::chrono::steady_clock::now() < end) {
            unsigned long n = 4;
            const long rc = pt->ReadMsgs(ch, m, &n, 50);
            if (rc == STATUS_NOERROR || rc == ERR_TIMEOUT) received += static_cast<int>(n);
        }
    });
    for (int i = 0; i < kRequests; ++i) ASSERT_EQ(Write(ch, Msg(CAN, Hex("00 00 07 e0 02 3e 00"))), STATUS_NOERROR);
    reader.join();
    EXPECT_EQ(received.load(), kRequests);
}

TEST_F(PassThruTest, DisconnectWakesABlockedReader) {
    const unsigned long ch = Connect(CAN);
    std::atomic<long> rc{-1};
    std::thread reader([&] {
        PASSTHRU_MSG m{};
        unsigned long n = 1;
        rc = pt->ReadMsgs(ch, &m, &n, 20000);
    });
    // The reader is inside ReadMsgs, waiting, before the channel goes.
    const bool waiting = Eventually([&] { return pt->Waiting(ch) == 1; }, 20000);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(pt->Disconnect(ch), STATUS_NOERROR);
    ASSERT_TRUE(waiting);
    reader.join();
    EXPECT_EQ(rc.load(), ERR_INVALID_CHANNEL_ID);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// ---- logging ----------------------------------------------------------------------------------

class PassThruLogging : public PassThruTest {
protected:
    brivetsim::DeviceConfig Config() override {
        auto c = brivetsim::DeviceConfig::Default();
        c.password = "Pw-only-the-server-knows";
        return c;
    }
    DeviceSettings Settings() override {
        DeviceSettings s = SettingsFor(sim->Port(), "Pw-only-the-server-knows");
        s.logging = Word();
        // A folder per case: ctest runs the cases side by side.
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        s.loggingDirectory = ::testing::TempDir() + "j2534d_" + test->test_suite_name() + "_" + test->name();
        std::filesystem::create_directories(s.loggingDirectory);
        return s;
    }
    virtual uint32_t Word() { return j2534d::kLogError | j2534d::kLogTrace | j2534d::kLogData; }
    std::string LogText() {
        std::ifstream in(pt->LogPath());
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    void Exercise() {
        const unsigned long ch = Connect(CAN);
        ASSERT_EQ(Filter(ch, PASS_FILTER, Hex("00 00 07 ff"), Hex("00 00 07 e8")), STATUS_NOERROR);
        ASSERT_EQ(Write(ch, Msg(CAN, Hex("00 00 07 e0 02 10 03"))), STATUS_NOERROR);
        ASSERT_EQ(ReadOne(ch), Hex("00 00 07 e8 06 50 03 00 32 01 f4 aa"));
        EXPECT_EQ(Write(ch, Msg(CAN, Hex("00 00"))), ERR_INVALID_MSG);
    }
};

TEST_F(PassThruLogging, AllLevelsWriteCallsDataAndErrorsButNoPassword) {
    Exercise();
    const std::string text = LogText();
    EXPECT_NE(text.find("TRACE PassThruConnect"), std::string::npos) << text;
    EXPECT_NE(text.find("tx channel"), std::string::npos);
    EXPECT_NE(text.find("00 00 07 e8 06 50 03"), std::string::npos);
    EXPECT_NE(text.find("ERROR status 10"), std::string::npos);
    EXPECT_EQ(text.find("Pw-only-the-server-knows"), std::string::npos);
}

class PassThruErrorLog : public PassThruLogging {
protected:
    uint32_t Word() override { return j2534d::kLogError; }
};

TEST_F(PassThruErrorLog, ErrorLevelAloneWritesOnlyErrors) {
    Exercise();
    const std::string text = LogText();
    EXPECT_NE(text.find("ERROR"), std::string::npos) << text;
    EXPECT_EQ(text.find("TRACE"), std::string::npos) << text;
    EXPECT_EQ(text.find("DATA"), std::string::npos) << text;
}

// Nothing to read is no error: the log's error level stays quiet while an
// application waits, and real failures still reach it.
TEST_F(PassThruErrorLog, AnEmptyReadWritesNoErrorLine) {
    const unsigned long ch = Connect(CAN, CAN_ID_BOTH);
    PASSTHRU_MSG m[2]{};
    for (unsigned long timeout : {0ul, 50ul}) {
        unsigned long n = 2;
        EXPECT_EQ(pt->ReadMsgs(ch, m, &n, timeout), ERR_BUFFER_EMPTY);
    }
    ASSERT_EQ(Filter(ch, PASS_FILTER, Hex("00 00 00 00"), Hex("00 00 00 00")), STATUS_NOERROR);
    sim->Channels().ReceiveFromBus(1, 4, Hex("00 00 01 23"));
    AwaitDelivered(ch, 1);
    unsigned long n = 2;
    EXPECT_EQ(pt->ReadMsgs(ch, m, &n, 50), ERR_TIMEOUT);
    EXPECT_EQ(LogText().find("ERROR"), std::string::npos) << LogText();
    n = 1;
    EXPECT_EQ(pt->ReadMsgs(ch + 7, m, &n, 0), ERR_INVALID_CHANNEL_ID);
    EXPECT_NE(LogText().find("ERROR status 2: unknown channel id"), std::string::npos) << LogText();
}

// ---- error texts -----------------------------------------------------------------------------

// PassThruGetLastError hands over 79 characters. Every text a failure leaves
// fits them whole, or (when a name or path inside is long) is shortened at a
// word or folder boundary with "...", never in the middle of a word; the log
// has the whole text. Where a failure concerns the server, the text names its
// address and port and the reason.
void ExpectFitsWithWholeWords(const std::string& text, const std::string& whole) {
    EXPECT_LE(text.size(), j2534d::kLastErrorMax) << text;
    EXPECT_FALSE(text.empty());
    if (text == whole) return;
    const size_t more = text.find("...");
    ASSERT_NE(more, std::string::npos) << "cut without a mark: \"" << text << "\" of \"" << whole << "\"";
    const std::string head = text.substr(0, more), tail = text.substr(more + 3);
    ASSERT_EQ(whole.compare(0, head.size(), head), 0) << text << " | " << whole;
    ASSERT_GE(whole.size(), head.size() + tail.size());
    EXPECT_EQ(whole.compare(whole.size() - tail.size(), tail.size(), tail), 0) << text << " | " << whole;
    // The cut is at a boundary on both sides: a blank, a comma or colon, a folder separator.
    const char after = whole[head.size()];
    EXPECT_TRUE(head.empty() || std::strchr(" ,:/\\", after) != nullptr || head.back() == ' ') << text << " | " << whole;
    EXPECT_TRUE(tail.empty() || tail[0] == '/' || tail[0] == '\\') << text << " | " << whole;
}

struct FitCase {
    const char* name;
    std::string text;
    std::string fitted;
};
void PrintTo(const FitCase& c, std::ostream* os) { *os << c.name; }

class FitTable : public ::testing::TestWithParam<FitCase> {};

TEST_P(FitTable, KeepsWholeWordsAndTheEndOfAPath) {
    const FitCase& c = GetParam();
    const std::string fitted = j2534d::FitLastError(c.text);
    EXPECT_EQ(fitted, c.fitted);
    ExpectFitsWithWholeWords(fitted, c.text);
}

const std::string kLongFolder = "/home/bench-engineer/projects/customer-vehicle-programme/settings";

INSTANTIATE_TEST_SUITE_P(
    Errors, FitTable,
    ::testing::Values(
        FitCase{"ShortTextStays", "unknown channel id 7", "unknown channel id 7"},
        FitCase{"SeventyNineStay", std::string(70, 'a') + " 12345678", std::string(70, 'a') + " 12345678"},
        FitCase{"LongPathKeepsItsEnd", "the settings file is not a regular file: " + kLongFolder + "/dravik/j2534d.conf",
                "the settings file is not a regular file: .../settings/dravik/j2534d.conf"},
        FitCase{"LongWordsEndAtAWord",
                "the device refused the filter: status 7: invalid message: CMD_ADD_FILTER failed: receive "
                "thread lost the connection",
                "the device refused the filter: status 7: invalid message: CMD_ADD_FILTER..."}),
    zrtest::CaseName());

// A port on loopback where nothing listens: a simulator's, once it stopped.
uint16_t ClosedLoopbackPort() {
    brivetsim::Simulator gone;
    if (!gone.Start("127.0.0.1", 0)) return 0;
    const uint16_t port = gone.Port();
    gone.Stop();
    return port;
}

// A source that fails with a given reason after reading the logging options.
class RefusingSource : public j2534d::SettingsSource {
public:
    RefusingSource(DeviceSettings s, std::string why) : m_settings(std::move(s)), m_why(std::move(why)) {}
    bool Load(DeviceSettings* settings, std::string* error) override {
        *settings = m_settings;
        *error = m_why;
        return false;
    }

private:
    DeviceSettings m_settings;
    std::string m_why;
};

class ErrorTexts;
struct ErrorTextCase {
    const char* name;
    // Makes the call fail; its PassThru writes the log in the directory given.
    std::function<long(ErrorTexts& t, const std::string& logDir)> call;
    long code;
    // What the text names (the address and port, the reason, the value refused).
    std::function<std::vector<std::string>(ErrorTexts& t)> names;
};
void PrintTo(const ErrorTextCase& c, std::ostream* os) { *os << c.name; }

class ErrorTexts : public PassThruLogging, public ::testing::WithParamInterface<ErrorTextCase> {
protected:
    uint32_t Word() override { return j2534d::kLogError; }

public:
    // The cases' calls use the fixture's device.
    using PassThruTest::Connect;
    using PassThruTest::device;
    using PassThruTest::pt;
    using PassThruTest::SetConfig;
    using PassThruTest::sim;

    // A device of its own, opened with these settings (its log in logDir).
    long OpenOther(DeviceSettings s, const std::string& logDir, bool refuse = false, const std::string& why = "") {
        s.logging = j2534d::kLogError;
        s.loggingDirectory = logDir;
        std::unique_ptr<j2534d::SettingsSource> source;
        if (refuse) source = std::make_unique<RefusingSource>(s, why);
        else source = std::make_unique<FixedSettings>(s);
        other = std::make_unique<PassThru>(std::move(source), &j2534d::ConnectFailureReason);
        unsigned long id = 0;
        return other->Open(nullptr, &id);
    }
    std::string Dir() { return pt->LogPath().substr(0, pt->LogPath().size() - std::string("j2534d.log").size()); }

    std::unique_ptr<PassThru> other;
    uint16_t closedPort = 0;
};

// The whole text of the log's last ERROR line, after "status N: ".
std::string LastLoggedError(const std::string& path, long code) {
    std::ifstream in(path);
    std::string line, last;
    while (std::getline(in, line))
        if (line.find(" ERROR ") != std::string::npos) last = line;
    const std::string mark = " ERROR status " + std::to_string(code) + ": ";
    const size_t at = last.find(mark);
    return at == std::string::npos ? "(no ERROR line for status " + std::to_string(code) + ")" : last.substr(at + mark.size());
}

TEST_P(ErrorTexts, FitNameWhatFailedAndReachTheLog) {
    const ErrorTextCase& c = GetParam();
    const std::string otherDir = Dir() + "other";
    std::filesystem::create_directories(otherDir);
    closedPort = ClosedLoopbackPort();
    ASSERT_NE(closedPort, 0);
    EXPECT_EQ(c.call(*this, otherDir), c.code);
    const std::string text = PassThru::LastError();
    const std::string logPath = other ? otherDir + "/j2534d.log" : pt->LogPath();
    const std::string whole = LastLoggedError(logPath, c.code);
    ExpectFitsWithWholeWords(text, whole);
    for (const std::string& name : c.names(*this)) EXPECT_NE(text.find(name), std::string::npos) << name << " in: " << text;
}

using Names = std::vector<std::string>;
std::string Loopback(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

INSTANTIATE_TEST_SUITE_P(
    Errors, ErrorTexts,
    ::testing::Values(
        ErrorTextCase{"RefusedPort",
                      [](ErrorTexts& x, const std::string& dir) { return x.OpenOther(SettingsFor(x.closedPort), dir); },
                      ERR_DEVICE_NOT_CONNECTED,
                      [](ErrorTexts& x) { return Names{"cannot connect to " + Loopback(x.closedPort) + ": connection refused"}; }},
        ErrorTextCase{"WrongPassword",
                      [](ErrorTexts& x, const std::string& dir) { return x.OpenOther(SettingsFor(x.sim->Port(), "wrong"), dir); },
                      ERR_DEVICE_NOT_CONNECTED,
                      [](ErrorTexts& x) { return Names{Loopback(x.sim->Port()), "password", "brivet"}; }},
        ErrorTextCase{"ServerDoesNotAnswer",
                      [](ErrorTexts& x, const std::string& dir) {
                          x.sim->SetBehaviour(2, 0x50, {brivetsim::Behaviour::NoAnswer, 0, 0});
                          return x.OpenOther(SettingsFor(x.sim->Port()), dir);
                      },
                      ERR_DEVICE_NOT_CONNECTED,
                      [](ErrorTexts& x) { return Names{"no answer from " + Loopback(x.sim->Port()) + " within 1000 ms"}; }},
        ErrorTextCase{"SettingsFileNotRegular",
                      [](ErrorTexts& x, const std::string& dir) {
                          return x.OpenOther(SettingsFor(x.sim->Port()), dir, true,
                                             "the settings file is not a regular file: " + kLongFolder + "/dravik/j2534d.conf");
                      },
                      ERR_FAILED, [](ErrorTexts&) { return Names{"not a regular file", "dravik/j2534d.conf"}; }},
        ErrorTextCase{"NoDeviceAddress",
                      [](ErrorTexts& x, const std::string& dir) {
                          DeviceSettings s = SettingsFor(x.sim->Port());
                          s.host.clear();
                          return x.OpenOther(s, dir);
                      },
                      ERR_FAILED, [](ErrorTexts&) { return Names{"no device address", "IPAddress"}; }},
        ErrorTextCase{"OpenWithoutDeviceIdPointer",
                      [](ErrorTexts& x, const std::string& dir) {
                          x.OpenOther(SettingsFor(x.closedPort), dir);
                          return x.other->Open(nullptr, nullptr);
                      },
                      ERR_NULL_PARAMETER, [](ErrorTexts&) { return Names{"pDeviceID"}; }},
        ErrorTextCase{"SecondOpen",
                      [](ErrorTexts& x, const std::string&) {
                          unsigned long id = 0;
                          return x.pt->Open(nullptr, &id);
                      },
                      ERR_DEVICE_IN_USE, [](ErrorTexts&) { return Names{"already open"}; }},
        ErrorTextCase{"RateWithoutPreset",
                      [](ErrorTexts& x, const std::string&) {
                          unsigned long ch = 0;
                          return x.pt->Connect(x.device, CAN, 0, 33333, &ch);
                      },
                      ERR_INVALID_BAUDRATE, [](ErrorTexts&) { return Names{"33333", "125000", "1000000"}; }},
        ErrorTextCase{"UnsupportedProtocol",
                      [](ErrorTexts& x, const std::string&) {
                          unsigned long ch = 0;
                          return x.pt->Connect(x.device, ISO9141, 0, 10400, &ch);
                      },
                      ERR_INVALID_PROTOCOL_ID, [](ErrorTexts&) { return Names{"protocol 3"}; }},
        ErrorTextCase{"ConnectFlags",
                      [](ErrorTexts& x, const std::string&) {
                          unsigned long ch = 0;
                          return x.pt->Connect(x.device, CAN, 0xFFFFFFFFul, 500000, &ch);
                      },
                      ERR_INVALID_FLAGS, [](ErrorTexts&) { return Names{"0xFFFFFFFF"}; }},
        ErrorTextCase{"UnknownChannel",
                      [](ErrorTexts& x, const std::string&) {
                          PASSTHRU_MSG m{};
                          unsigned long n = 1;
                          return x.pt->ReadMsgs(4294967295ul, &m, &n, 0);
                      },
                      ERR_INVALID_CHANNEL_ID, [](ErrorTexts&) { return Names{"4294967295"}; }},
        ErrorTextCase{"UnknownIoctlInHex",
                      [](ErrorTexts& x, const std::string&) {
                          const unsigned long ch = x.Connect(CAN);
                          return x.pt->Ioctl(ch, 0x00070001ul, nullptr, nullptr);
                      },
                      ERR_INVALID_IOCTL_ID, [](ErrorTexts&) { return Names{"IOCTL 0x00070001"}; }},
        ErrorTextCase{"UnknownDevice",
                      [](ErrorTexts& x, const std::string&) { return x.pt->Close(4294967295ul); },
                      ERR_INVALID_DEVICE_ID, [](ErrorTexts&) { return Names{"4294967295"}; }},
        ErrorTextCase{"WriteTooLong",
                      [](ErrorTexts& x, const std::string&) {
                          const unsigned long ch = x.Connect(CAN);
                          PASSTHRU_MSG m = Msg(CAN, Bytes(13, 0));
                          m.DataSize = 4294967295ul;
                          unsigned long n = 1;
                          return x.pt->WriteMsgs(ch, &m, &n, 0);
                      },
                      ERR_INVALID_MSG, [](ErrorTexts&) { return Names{"4294967295 bytes"}; }},
        ErrorTextCase{"WriteTxFlags",
                      [](ErrorTexts& x, const std::string&) {
                          const unsigned long ch = x.Connect(CAN);
                          const PASSTHRU_MSG m = Msg(CAN, Hex("00 00 07 e0 01"), 0xFFFFFFFEul);
                          unsigned long n = 1;
                          return x.pt->WriteMsgs(ch, &m, &n, 0);
                      },
                      ERR_INVALID_FLAGS, [](ErrorTexts&) { return Names{"0xFFFFFFFE"}; }},
        ErrorTextCase{"NoFlowControl",
                      [](ErrorTexts& x, const std::string&) {
                          const unsigned long ch = x.Connect(ISO15765);
                          unsigned long n = 1;
                          const PASSTHRU_MSG m = Msg(ISO15765, Hex("00 00 07 e1 01 02 03 04 05 06 07 08 09"));
                          return x.pt->WriteMsgs(ch, &m, &n, 0);
                      },
                      ERR_NO_FLOW_CONTROL, [](ErrorTexts&) { return Names{"000007E1", "9 bytes"}; }},
        ErrorTextCase{"FlowControlMask",
                      [](ErrorTexts& x, const std::string&) {
                          const unsigned long ch = x.Connect(ISO15765);
                          PASSTHRU_MSG m = Msg(ISO15765, Hex("00 00 07 00")), p = Msg(ISO15765, Hex("00 00 07 e8")),
                                       f = Msg(ISO15765, Hex("00 00 07 e0"));
                          unsigned long id = 0;
                          return x.pt->StartMsgFilter(ch, FLOW_CONTROL_FILTER, &m, &p, &f, &id);
                      },
                      ERR_NOT_SUPPORTED, [](ErrorTexts&) { return Names{"mask"}; }},
        ErrorTextCase{"PeriodicInterval",
                      [](ErrorTexts& x, const std::string&) {
                          const unsigned long ch = x.Connect(CAN);
                          const PASSTHRU_MSG m = Msg(CAN, Hex("00 00 07 e0 01"));
                          unsigned long id = 0;
                          return x.pt->StartPeriodicMsg(ch, &m, &id, 4294967295ul);
                      },
                      ERR_INVALID_TIME_INTERVAL, [](ErrorTexts&) { return Names{"4294967295 ms"}; }},
        ErrorTextCase{"UnknownIoctl",
                      [](ErrorTexts& x, const std::string&) { return x.pt->Ioctl(x.device, 4294967295ul, nullptr, nullptr); },
                      ERR_INVALID_IOCTL_ID, [](ErrorTexts&) { return Names{"IOCTL 0xFFFFFFFF"}; }},
        ErrorTextCase{"TransportValueOutOfRange",
                      [](ErrorTexts& x, const std::string&) {
                          const unsigned long ch = x.Connect(ISO15765);
                          return x.SetConfig(ch, ISO15765_WFT_MAX, 4294967295ul);
                      },
                      ERR_INVALID_IOCTL_VALUE, [](ErrorTexts&) { return Names{"ISO15765_WFT_MAX", "0xFFFFFFFF"}; }},
        ErrorTextCase{"PinsWithoutBus",
                      [](ErrorTexts& x, const std::string&) {
                          const unsigned long ch = x.Connect(CAN_PS);
                          return x.SetConfig(ch, J1962_PINS, 4294967295ul);
                      },
                      ERR_PIN_INVALID, [](ErrorTexts&) { return Names{"0xFFFFFFFF"}; }},
        ErrorTextCase{"ProgrammingVoltage",
                      [](ErrorTexts& x, const std::string&) { return x.pt->SetProgrammingVoltage(x.device, 15, 30000); },
                      ERR_INVALID_IOCTL_VALUE, [](ErrorTexts&) { return Names{"30000 mV"}; }}),
    zrtest::CaseName());

// A LoggingDirectory that cannot take the log: the device opens all the same,
// and the reason logging is off goes to the standard error stream, once.
TEST(PassThruLogDirectory, AMissingDirectoryIsReportedOnStandardError) {
    brivetsim::Simulator sim;
    ASSERT_TRUE(sim.Start("127.0.0.1", 0));
    DeviceSettings s = SettingsFor(sim.Port());
    s.logging = j2534d::kLogError | j2534d::kLogTrace;
    const std::string dir = ::testing::TempDir() + "j2534d_no_such_directory";
    std::filesystem::remove_all(dir);
    s.loggingDirectory = dir;
    PassThru pt(std::make_unique<FixedSettings>(s));
    unsigned long id = 0;
    ::testing::internal::CaptureStderr();
    const long rc = pt.Open(nullptr, &id);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(rc, STATUS_NOERROR) << PassThru::LastError();
    EXPECT_EQ(pt.LogPath(), "");
    EXPECT_NE(err.find("j2534d: logging is off: cannot write " + dir), std::string::npos) << err;
    EXPECT_NE(err.find("j2534d.log: no such file or directory\n"), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_FALSE(std::filesystem::exists(dir));
    // A directory that exists: the log is written and nothing is said.
    ASSERT_EQ(pt.Close(id), STATUS_NOERROR);
    std::filesystem::create_directories(dir);
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(pt.Open(nullptr, &id), STATUS_NOERROR) << PassThru::LastError();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_NE(pt.LogPath(), "");
    EXPECT_TRUE(std::filesystem::exists(pt.LogPath()));
}

// ---- received message sizes --------------------------------------------------------------

// A message longer than the channel's protocol carries (CAN: 8 data bytes, ISO
// 15765: 4095) is dropped before the queue, counted and logged; the application's
// PASSTHRU_MSG never gets more than its Data holds. The device hands over such
// frames when another client sends them on a channel whose record allows them,
// or when its transport answers with them.
struct RxSizeCase {
    const char* name;
    unsigned long protocol;
    size_t dataBytes;
    bool delivered;
};
void PrintTo(const RxSizeCase& c, std::ostream* os) { *os << c.name; }

class RxSizeTable : public PassThruLogging, public ::testing::WithParamInterface<RxSizeCase> {
protected:
    uint32_t Word() override { return j2534d::kLogError; }
    // Sets up the channel so that Arrive() brings it a message.
    // The simulator's set reply may come in either identifier format: an ISO
    // 15765 channel here takes both.
    unsigned long Open() {
        const unsigned long ch = Connect(GetParam().protocol, GetParam().protocol == ISO15765 ? CAN_ID_BOTH : 0);
        if (GetParam().protocol == CAN)
            EXPECT_EQ(Filter(ch, PASS_FILTER, Hex("00 00 00 00"), Hex("00 00 00 00")), STATUS_NOERROR);
        else
            for (uint32_t reply : {0x7E8u, 0x7E9u}) EXPECT_EQ(FlowControl(ch, reply, reply - 8), STATUS_NOERROR) << PassThru::LastError();
        return ch;
    }
    // A message with identifier `reply` (7E8 or 7E9) and these data bytes: from
    // the bus on CAN, as the transport's answer to a request on ISO 15765.
    void Arrive(unsigned long ch, uint32_t reply, const Bytes& data) {
        Bytes payload = {0, 0, static_cast<unsigned char>(reply >> 8), static_cast<unsigned char>(reply)};
        if (GetParam().protocol == CAN) {
            payload.insert(payload.end(), data.begin(), data.end());
            FromBus(payload);
        } else {
            sim->Channels().SetUsdtReply(1, reply - 8, reply, data);
            payload[3] = static_cast<unsigned char>(reply - 8);
            const Bytes request = {0x22, 0xf1, 0x90};
            payload.insert(payload.end(), request.begin(), request.end());
            ASSERT_EQ(Write(ch, Msg(ISO15765, payload)), STATUS_NOERROR) << PassThru::LastError();
        }
    }
};

TEST_P(RxSizeTable, OnlyWhatTheProtocolCarriesIsHandedOver) {
    const RxSizeCase& c = GetParam();
    const unsigned long ch = Open();
    Bytes data(c.dataBytes);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i);
    Arrive(ch, 0x7E8, data);
    if (c.delivered) {
        PASSTHRU_MSG m{};
        const Bytes got = ReadOne(ch, 10000, &m);
        ASSERT_EQ(got.size(), 4 + c.dataBytes);
        EXPECT_EQ(Bytes(got.begin() + 4, got.end()), data);
        EXPECT_EQ(pt->Dropped(ch), 0u);
        return;
    }
    // The next message is the first the application sees (it comes behind the
    // long one on the connection).
    Arrive(ch, 0x7E9, Hex("01 02 03"));
    EXPECT_EQ(ReadOne(ch, 10000), Hex("00 00 07 e9 01 02 03"));
    PASSTHRU_MSG m{};
    unsigned long n = 1;
    EXPECT_EQ(pt->ReadMsgs(ch, &m, &n, 0), ERR_BUFFER_EMPTY);
    EXPECT_EQ(pt->Dropped(ch), 1u);
    const std::string log = LogText();
    EXPECT_NE(log.find("dropped a message of " + std::to_string(4 + c.dataBytes) + " bytes"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Receive, RxSizeTable,
    ::testing::Values(RxSizeCase{"CanEightBytes", CAN, 8, true},
                      RxSizeCase{"CanNineBytes", CAN, 9, false},
                      RxSizeCase{"CanSixThousandBytes", CAN, 6000, false},
                      RxSizeCase{"Iso15765Longest", ISO15765, 4095, true},
                      RxSizeCase{"Iso15765OneMore", ISO15765, 4096, false},
                      RxSizeCase{"Iso15765SixThousandBytes", ISO15765, 6000, false}),
    zrtest::CaseName());

// ---- settings ------------------------------------------------------------------------------------

TEST(PassThruSettings, FileTextUsesTheEntrysValueNames) {
    DeviceSettings s;
    std::string error;
    ASSERT_TRUE(j2534d::ParseSettingsText("# device\nIPAddress = 127.0.0.5\nPortNum = 0x1b59\nLogging = 0x80000001\n"
                                          "LoggingDirectory = /tmp/logs\nDWCAN J1962 Pins 6, 14 = 3\n"
                                          "FTCAN J1962 Pins 1, 9 = 0\n",
                                          &s, &error))
        << error;
    EXPECT_EQ(s.host, "127.0.0.5");
    EXPECT_EQ(s.port, 7001);
    EXPECT_EQ(s.logging, 0x80000001u);
    EXPECT_EQ(s.loggingDirectory, "/tmp/logs");
    EXPECT_EQ(s.pinChannel[j2534d::kPins6_14], 3u);
    EXPECT_EQ(s.pinChannel[j2534d::kPins3_11], 2u);
    EXPECT_EQ(s.pinChannel[j2534d::kPins1_9], 0u);
}

struct BadSettingsLine {
    const char* name;
    std::string text;
    std::string error;
};
void PrintTo(const BadSettingsLine& c, std::ostream* os) { *os << c.name; }

class SettingsRefused : public ::testing::TestWithParam<BadSettingsLine> {};

TEST_P(SettingsRefused, WithLineAndReason) {
    DeviceSettings s;
    std::string error;
    EXPECT_FALSE(j2534d::ParseSettingsText(GetParam().text, &s, &error));
    EXPECT_EQ(error, GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, SettingsRefused,
    ::testing::Values(BadSettingsLine{"NoEquals", "IPAddress 1.2.3.4\n", "line 1: expected Name = value"},
                      BadSettingsLine{"PortZero", "\nPortNum = 0\n", "line 2: bad value for PortNum"},
                      BadSettingsLine{"PortText", "PortNum = seven\n", "line 1: bad value for PortNum"},
                      BadSettingsLine{"Password", "Password = x\n",
                                      "line 1: no credentials here: use BRIVET_USER and BRIVET_PASSWORD"},
                      BadSettingsLine{"Unknown", "Colour = red\n", "line 1: unknown setting Colour"},
                      BadSettingsLine{"PortWithSign", "PortNum = +7000\n", "line 1: bad value for PortNum"},
                      BadSettingsLine{"NegativeLogging", "Logging = -1\n", "line 1: bad value for Logging"},
                      BadSettingsLine{"PortWithText", "PortNum = 7000 tcp\n", "line 1: bad value for PortNum"},
                      BadSettingsLine{"HexWithoutDigits", "Logging = 0x\n", "line 1: bad value for Logging"},
                      BadSettingsLine{"LoggingOver32Bits", "Logging = 0x100000000\n", "line 1: bad value for Logging"},
                      BadSettingsLine{"PortOver16Bits", "PortNum = 65536\n", "line 1: bad value for PortNum"},
                      BadSettingsLine{"BomInsideTheText", "PortNum = 1\n\xEF\xBB\xBFLogging = 1\n",
                                      "line 2: unknown setting \xEF\xBB\xBFLogging"}),
    zrtest::CaseName());

// What a hand-written file holds: numbers are decimal whatever their leading
// zeros (or hexadecimal after 0x), a byte-order mark starts the file, a '#' after
// a blank ends the line's value, CR LF line ends.
struct GoodSettings {
    const char* name;
    std::string text;
    std::string host;
    uint16_t port;
    uint32_t logging;
    std::string directory;
};
void PrintTo(const GoodSettings& c, std::ostream* os) { *os << c.name; }

class SettingsRead : public ::testing::TestWithParam<GoodSettings> {};

TEST_P(SettingsRead, AsWritten) {
    const GoodSettings& c = GetParam();
    DeviceSettings s;
    std::string error;
    ASSERT_TRUE(j2534d::ParseSettingsText(c.text, &s, &error)) << error;
    EXPECT_EQ(s.host, c.host);
    EXPECT_EQ(s.port, c.port);
    EXPECT_EQ(s.logging, c.logging);
    EXPECT_EQ(s.loggingDirectory, c.directory);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, SettingsRead,
    ::testing::Values(
        GoodSettings{"LeadingZeroIsDecimal", "IPAddress = 192.0.2.1\nPortNum = 07404\nLogging = 010\n", "192.0.2.1", 7404, 10, ""},
        GoodSettings{"EightAndNineAfterAZero", "PortNum = 0089\n", "", 89, 0, ""},
        GoodSettings{"HexadecimalAfter0x", "PortNum = 0X1B59\nLogging = 0x80000007\n", "", 7001, 0x80000007u, ""},
        GoodSettings{"ByteOrderMark", "\xEF\xBB\xBFIPAddress = 192.0.2.2\nPortNum = 7001\n", "192.0.2.2", 7001, 0, ""},
        GoodSettings{"TrailingComments", "IPAddress = 192.0.2.3   # bench\nPortNum = 7002\t# the simulator\n"
                                         "LoggingDirectory = /var/log/dravik # logs\n",
                     "192.0.2.3", 7002, 0, "/var/log/dravik"},
        GoodSettings{"HashInsideAValue", "LoggingDirectory = /srv/run#2\n", "", 7000, 0, "/srv/run#2"},
        GoodSettings{"CrLfLines", "\xEF\xBB\xBFIPAddress = 192.0.2.4\r\nPortNum = 7003 # x\r\n", "192.0.2.4", 7003, 0, ""}),
    zrtest::CaseName());

// Loopback is decided on the address, never on how the text begins: a name that
// merely starts like a loopback address is sent the password, not the simulator's.
struct HostCase {
    const char* name;
    std::string host;
    bool loopback;
};
void PrintTo(const HostCase& c, std::ostream* os) { *os << c.name; }

class LoopbackHosts : public ::testing::TestWithParam<HostCase> {};

TEST_P(LoopbackHosts, DecidedOnTheParsedAddress) {
    const HostCase& c = GetParam();
    EXPECT_EQ(j2534d::IsLoopbackHost(c.host), c.loopback);
    DeviceSettings s;
    s.host = c.host;
    std::string error;
    EXPECT_EQ(j2534d::ResolveCredentials(nullptr, nullptr, &s, &error), c.loopback);
    EXPECT_EQ(s.password, c.loopback ? "brivet" : "");
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, LoopbackHosts,
    ::testing::Values(HostCase{"Ipv4Loopback", "127.0.0.1", true}, HostCase{"EndOf127Net", "127.255.255.254", true},
                      HostCase{"OtherIn127Net", "127.10.0.3", true}, HostCase{"Ipv6Loopback", "::1", true},
                      HostCase{"Ipv6LoopbackLongForm", "0:0:0:0:0:0:0:1", true},
                      HostCase{"Ipv6LoopbackZerosSpelled", "0000::0001", true}, HostCase{"Localhost", "localhost", true},
                      HostCase{"NameAfter127Dot", "127.x.example", false},
                      HostCase{"AddressAsASubdomain", "127.0.0.1.example.net", false},
                      HostCase{"FiveParts", "127.0.0.1.5", false}, HostCase{"PartOver255", "127.0.0.256", false},
                      HostCase{"LeadingZeroPart", "127.0.0.01", false}, HostCase{"OctalStyle", "0177.0.0.1", false},
                      HostCase{"ShortForm", "127.1", false}, HostCase{"NextNetwork", "128.0.0.1", false},
                      HostCase{"PrivateAddress", "10.0.0.1", false}, HostCase{"Ipv6Unspecified", "::", false},
                      HostCase{"Ipv6Two", "::2", false}, HostCase{"Ipv6OneInFront", "1::", false},
                      HostCase{"Ipv6Bracketed", "[::1]", false}, HostCase{"Ipv6WithZone", "::1%lo", false},
                      HostCase{"Ipv4Mapped", "::ffff:127.0.0.1", false}, HostCase{"NineGroups", "0:0:0:0:0:0:0:0:1", false},
                      HostCase{"LocalhostSubdomain", "localhost.example", false},
                      HostCase{"LocalhostPrefix", "localhost2", false}, HostCase{"Empty", "", false}),
    zrtest::CaseName());

TEST(PassThruSettings, CredentialsComeFromTheEnvironmentOrTheSimulatorDefault) {
    std::string error;
    DeviceSettings remote;
    remote.host = "10.1.2.3";
    EXPECT_FALSE(j2534d::ResolveCredentials(nullptr, nullptr, &remote, &error));
    EXPECT_NE(error.find("BRIVET_PASSWORD"), std::string::npos);
    ASSERT_TRUE(j2534d::ResolveCredentials("tech", "s3cret", &remote, &error));
    EXPECT_EQ(remote.user, "tech");
    EXPECT_EQ(remote.password, "s3cret");

    DeviceSettings local;
    local.host = "127.0.0.1";
    ASSERT_TRUE(j2534d::ResolveCredentials(nullptr, nullptr, &local, &error));
    EXPECT_EQ(local.user, "brivet");
    EXPECT_EQ(local.password, "brivet");

    // A stored password stays unless the environment gives one.
    DeviceSettings stored;
    stored.host = "10.1.2.3";
    stored.user = "shop";
    stored.password = "from-store";
    ASSERT_TRUE(j2534d::ResolveCredentials(nullptr, nullptr, &stored, &error));
    EXPECT_EQ(stored.password, "from-store");
    EXPECT_EQ(stored.user, "shop");
}

}  // namespace
