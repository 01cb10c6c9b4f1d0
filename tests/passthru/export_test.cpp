// The exported functions of libj2534d.so as a Linux application calls them,
// with the settings file and the environment the library documents.
#include <brivetsim/simulator.h>
#include <j2534d/j2534.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

class Exported : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(sim.Start("127.0.0.1", 0));
        path = ::testing::TempDir() + "j2534d_export_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".conf";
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
    ASSERT_EQ(PassThruReadMsgs(ch, &answer, &n, 2000), STATUS_NOERROR) << LastError();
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

}  // namespace
