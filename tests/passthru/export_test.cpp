// The exported functions of libj2534d.so as a Linux application calls them,
// with the settings file and the environment the library documents.
#include <brivetsim/simulator.h>
#include <j2534d/j2534.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <string>

namespace {

class Exported : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(sim.Start("127.0.0.1", 0));
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        for (char& c : name)
            if (c == '/') c = '_';  // a case of a table
        path = ::testing::TempDir() + "j2534d_export_" + name + ".conf";
        Write("# the simulator\nIPAddress = 127.0.0.1\nPortNum = " + std::to_string(sim.Port()) + "\n");
        setenv("J2534D_CONFIG", path.c_str(), 1);
        unsetenv("J2534D_IPADDRESS");
        unsetenv("J2534D_PORTNUM");
        unsetenv("BRIVET_USER");
        unsetenv("BRIVET_PASSWORD");
    }
    void TearDown() override {
        PassThruClose(device);  // whatever a case left open
        std::remove(path.c_str());
        sim.Stop();
    }
    void Write(const std::string& text) {
        FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(text.c_str(), f);
        std::fclose(f);
    }
    static std::string LastError() {
        char text[80] = {};
        PassThruGetLastError(text);
        return text;
    }

    brivetsim::Simulator sim;
    std::string path;
    unsigned long device = 0;
};

TEST_F(Exported, ReadsTheVinOverIso15765) {
    ASSERT_EQ(PassThruOpen(nullptr, &device), STATUS_NOERROR) << LastError();
    unsigned long ch = 0;
    ASSERT_EQ(PassThruConnect(device, ISO15765, 0, 500000, &ch), STATUS_NOERROR) << LastError();
    PASSTHRU_MSG mask{}, pattern{}, flow{};
    for (PASSTHRU_MSG* m : {&mask, &pattern, &flow}) {
        m->ProtocolID = ISO15765;
        m->DataSize = 4;
    }
    std::memcpy(mask.Data, "\xff\xff\xff\xff", 4);
    std::memcpy(pattern.Data, "\x00\x00\x07\xe8", 4);
    std::memcpy(flow.Data, "\x00\x00\x07\xe0", 4);
    unsigned long filter = 0;
    ASSERT_EQ(PassThruStartMsgFilter(ch, FLOW_CONTROL_FILTER, &mask, &pattern, &flow, &filter), STATUS_NOERROR)
        << LastError();
    PASSTHRU_MSG request{};
    request.ProtocolID = ISO15765;
    request.DataSize = 7;
    std::memcpy(request.Data, "\x00\x00\x07\xe0\x22\xf1\x90", 7);
    unsigned long n = 1;
    ASSERT_EQ(PassThruWriteMsgs(ch, &request, &n, 100), STATUS_NOERROR) << LastError();
    PASSTHRU_MSG answer{};
    n = 1;
    ASSERT_EQ(PassThruReadMsgs(ch, &answer, &n, 30000), STATUS_NOERROR) << LastError();
    ASSERT_EQ(answer.DataSize, 4u + 3u + 17u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(answer.Data) + 7, 17), "ZRB0SIM0000000001");
    ASSERT_EQ(PassThruClose(device), STATUS_NOERROR);
}

TEST_F(Exported, ErrorsLeaveTheirTextForGetLastError) {
    unsigned long other = 0;
    ASSERT_EQ(PassThruOpen(nullptr, &device), STATUS_NOERROR) << LastError();
    EXPECT_EQ(PassThruOpen(nullptr, &other), ERR_DEVICE_IN_USE);
    EXPECT_EQ(LastError(), "the device is already open in this process");
    EXPECT_EQ(PassThruGetLastError(nullptr), ERR_NULL_PARAMETER);
    EXPECT_EQ(PassThruConnect(device, CAN, 0, 12345, &other), ERR_INVALID_BAUDRATE);
    EXPECT_NE(LastError().find("12345"), std::string::npos);
}

// The text a refused connection leaves names the server and the system's
// reason, within the 79 characters PassThruGetLastError hands over.
TEST_F(Exported, ARefusedConnectionNamesTheServerAndTheReason) {
    const std::string port = std::to_string(sim.Port());
    sim.Stop();  // nothing listens on the port any more
    EXPECT_EQ(PassThruOpen(nullptr, &device), ERR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(LastError(), "cannot connect to 127.0.0.1:" + port + ": connection refused");
}

// A device on the IPv6 loopback is reached at its address (with the simulator's
// credentials), and a refused connection there names the system's reason too.
TEST_F(Exported, AnIpv6LoopbackDeviceIsReachedAndARefusalExplained) {
    brivetsim::Simulator sim6;
    if (!sim6.Start("::1", 0)) GTEST_SKIP() << "no IPv6 loopback (::1) to listen on here";
    const std::string port = std::to_string(sim6.Port());
    Write("IPAddress = ::1\nPortNum = " + port + "\n");
    ASSERT_EQ(PassThruOpen(nullptr, &device), STATUS_NOERROR) << LastError();
    ASSERT_EQ(PassThruClose(device), STATUS_NOERROR);
    sim6.Stop();
    EXPECT_EQ(PassThruOpen(nullptr, &device), ERR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(LastError(), "cannot connect to [::1]:" + port + ": connection refused");
}

TEST_F(Exported, SettingsComeFromTheFileAndTheEnvironment) {
    // A remote device without a password is refused before any connection attempt.
    Write("IPAddress = 10.11.12.13\n");
    EXPECT_EQ(PassThruOpen(nullptr, &device), ERR_FAILED);
    EXPECT_NE(LastError().find("BRIVET_PASSWORD"), std::string::npos);
    // The environment overrides the file's address and port.
    setenv("J2534D_IPADDRESS", "127.0.0.1", 1);
    setenv("J2534D_PORTNUM", std::to_string(sim.Port()).c_str(), 1);
    Write("IPAddress = 10.11.12.13\nPortNum = 1\n");
    ASSERT_EQ(PassThruOpen(nullptr, &device), STATUS_NOERROR) << LastError();
    ASSERT_EQ(PassThruClose(device), STATUS_NOERROR);
    // A wrong password from the environment is used, and fails.
    setenv("BRIVET_PASSWORD", "wrong", 1);
    EXPECT_EQ(PassThruOpen(nullptr, &device), ERR_DEVICE_NOT_CONNECTED);
    unsetenv("BRIVET_PASSWORD");
    // A credential in the file is refused.
    Write("IPAddress = 127.0.0.1\nPassword = brivet\n");
    EXPECT_EQ(PassThruOpen(nullptr, &device), ERR_FAILED);
    EXPECT_NE(LastError().find("credentials"), std::string::npos);
}

// What J2534D_CONFIG may name. A regular file of settings is read (decimal
// numbers whatever their leading zeros, a byte-order mark, trailing comments);
// anything else is refused at once with a clear reason: a FIFO would keep the
// open waiting for a writer, /dev/zero would be read for ever.
struct ConfigCase {
    const char* name;
    // Makes the thing J2534D_CONFIG names and returns its path; the file is the
    // fixture's path, port the simulator's.
    std::function<std::string(const std::string& file, uint16_t port)> make;
    long code;
    std::string error;  // part of the PassThruGetLastError text
};
void PrintTo(const ConfigCase& c, std::ostream* os) { *os << c.name; }

class ConfigFiles : public Exported, public ::testing::WithParamInterface<ConfigCase> {
protected:
    void TearDown() override {
        std::filesystem::remove_all(path + ".d");
        Exported::TearDown();
    }
    std::string made;
};

std::string WriteFile(const std::string& file, const std::string& text) {
    FILE* f = std::fopen(file.c_str(), "wb");
    if (!f) return file;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    return file;
}

TEST_P(ConfigFiles, AreReadOrRefusedAtOnce) {
    const ConfigCase& c = GetParam();
    made = c.make(path, sim.Port());
    setenv("J2534D_CONFIG", made.c_str(), 1);
    struct Result {
        long rc;
        std::string text;
        unsigned long id;
    };
    auto open = std::async(std::launch::async, [] {
        Result r{};
        r.rc = PassThruOpen(nullptr, &r.id);
        r.text = LastError();  // the text is the opening thread's
        return r;
    });
    if (open.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        // Release an open that waits on a FIFO before failing.
        const int fd = ::open(made.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
        FAIL() << "PassThruOpen did not return for " << made;
    }
    const Result r = open.get();
    EXPECT_EQ(r.rc, c.code) << r.text;
    EXPECT_NE(r.text.find(c.error), std::string::npos) << r.text;
    EXPECT_LE(r.text.size(), 79u) << r.text;
    if (r.rc == STATUS_NOERROR) {
        device = r.id;
        EXPECT_EQ(PassThruClose(device), STATUS_NOERROR);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Settings, ConfigFiles,
    ::testing::Values(
        ConfigCase{"LeadingZeroPortByteOrderMarkAndComments",
                   [](const std::string& file, uint16_t port) {
                       return WriteFile(file, "\xEF\xBB\xBFIPAddress = 127.0.0.1   # the simulator\r\nPortNum = 0" +
                                                  std::to_string(port) + " # its port\r\n");
                   },
                   STATUS_NOERROR, ""},
        ConfigCase{"Fifo",
                   [](const std::string& file, uint16_t) {
                       std::remove(file.c_str());
                       ::mkfifo(file.c_str(), 0600);
                       return file;
                   },
                   ERR_FAILED, "is not a regular file"},
        ConfigCase{"DevZero", [](const std::string&, uint16_t) { return std::string("/dev/zero"); }, ERR_FAILED,
                   "is not a regular file"},
        ConfigCase{"Directory",
                   [](const std::string& file, uint16_t) {
                       const std::string dir = file + ".d";
                       ::mkdir(dir.c_str(), 0700);
                       return dir;
                   },
                   ERR_FAILED, "is not a regular file"},
        ConfigCase{"LargerThanASettingsFile",
                   [](const std::string& file, uint16_t port) {
                       std::string text = "IPAddress = 127.0.0.1\nPortNum = " + std::to_string(port) + "\n";
                       while (text.size() <= 64 * 1024) text += "# padding padding padding padding padding padding\n";
                       return WriteFile(file, text);
                   },
                   ERR_FAILED, "larger than 64 KiB"},
        ConfigCase{"Missing",
                   [](const std::string& file, uint16_t) {
                       std::remove(file.c_str());
                       return file;
                   },
                   ERR_FAILED, "no device address: set J2534D_IPADDRESS or IPAddress in"},
        // Reason first, and a long path shortened from its start: the file's
        // name stays, whole folder names before it.
        ConfigCase{"NoAddressInAFileDeepDown",
                   [](const std::string& file, uint16_t) {
                       const std::string dir = file + ".d/deeply/nested/folders/of/a/bench";
                       std::filesystem::create_directories(dir);
                       return WriteFile(dir + "/j2534d.conf", "PortNum = 7000\n");
                   },
                   ERR_FAILED, "/a/bench/j2534d.conf"},
        ConfigCase{"BadLineInAFileDeepDown",
                   [](const std::string& file, uint16_t) {
                       const std::string dir = file + ".d/deeply/nested/folders/of/a/bench";
                       std::filesystem::create_directories(dir);
                       return WriteFile(dir + "/j2534d.conf", "Colour = red\n");
                   },
                   ERR_FAILED, "line 1: unknown setting Colour in .../"},
        ConfigCase{"PortFromTheEnvironmentOutOfRange",
                   [](const std::string& file, uint16_t) {
                       setenv("J2534D_PORTNUM", "70000", 1);
                       return WriteFile(file, "IPAddress = 127.0.0.1\n");
                   },
                   ERR_FAILED, "J2534D_PORTNUM=70000 is not a port (1 to 65535)"}),
    [](const ::testing::TestParamInfo<ConfigCase>& p) { return std::string(p.param.name); });

}  // namespace
