// The Windows settings source against the registry and the credential store of
// the Wine prefix: the device entry is found by its Vendor and Name, its values
// become the settings, and the password comes from the credential store or the
// environment, never from the entry.
#include <windows.h>
#include <wincred.h>

#include "settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Relative to HKEY_LOCAL_MACHINE. The fixture deletes this whole tree before and after each test,
// so run these tests only in a prefix whose device entries can be lost.
const char kRoot[] = "Software\\PassThruSupport.04.04";

// The size includes the terminating null, as REG_SZ data requires. The result is ignored, so a
// failed write shows up only later, as a wrong setting after Load.
void SetText(HKEY key, const char* name, const std::string& value) {
    RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>(value.size() + 1));
}
void SetNumber(HKEY key, const char* name, DWORD value) {
    RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

// A null value produces "NAME=", which _putenv takes as a request to remove the variable.
void SetEnv(const char* name, const char* value) {
    const std::string assignment = std::string(name) + "=" + (value ? value : "");
    _putenv(assignment.c_str());
}

class RegistrySettings : public ::testing::Test {
protected:
    // Clears before the test as well as after it: an aborted run may have left an entry or
    // credential, and variables inherited from the shell would change the results.
    void SetUp() override {
        RegDeleteTreeA(HKEY_LOCAL_MACHINE, kRoot);
        CredDeleteA("Korvane Dravik", CRED_TYPE_GENERIC, 0);
        SetEnv("BRIVET_USER", nullptr);
        SetEnv("BRIVET_PASSWORD", nullptr);
    }
    void TearDown() override {
        RegDeleteTreeA(HKEY_LOCAL_MACHINE, kRoot);
        CredDeleteA("Korvane Dravik", CRED_TYPE_GENERIC, 0);
        SetEnv("BRIVET_PASSWORD", nullptr);
    }
    // The caller owns the returned key and must close it. EXPECT is used because ASSERT cannot
    // stand in a function that returns a value.
    HKEY Entry(const char* keyName, const char* vendor, const char* name) {
        HKEY key = nullptr;
        EXPECT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, (std::string(kRoot) + "\\" + keyName).c_str(), &key), ERROR_SUCCESS);
        SetText(key, "Vendor", vendor);
        SetText(key, "Name", name);
        return key;
    }
    // An entry as the utility creates it, under another key name, with its address changed.
    HKEY DeviceEntry(const std::string& address) {
        HKEY key = Entry("Dravik at the bench", "Korvane", "Dravik");
        SetText(key, "IPAddress", address);
        SetNumber(key, "PortNum", 7100);
        // The top bit is set, so the test also shows that the number survives as an unsigned
        // 32-bit value.
        SetNumber(key, "Logging", 0x80000005);
        SetText(key, "LoggingDirectory", "C:\\Program Files\\Korvane\\Dravik");
        // The four pin pairs get four different channels, so a mix-up between pairs cannot pass
        // unnoticed.
        SetNumber(key, "DWCAN J1962 Pins 6, 14", 2);
        SetNumber(key, "DWCAN J1962 Pins 3, 11", 1);
        SetNumber(key, "DWCAN J1962 Pins 12, 13", 3);
        SetNumber(key, "DWCAN J1962 Pins 1, 9", 4);
        return key;
    }
    // Makes a new settings source for each call, so a second Load in one test does not depend on
    // an object that already loaded.
    bool Load(j2534d::DeviceSettings* s, std::string* error) { return j2534d::MakePlatformSettings()->Load(s, error); }
    static void StoreCredential(const char* user, const std::string& password) {
        CREDENTIALA c{};
        c.Type = CRED_TYPE_GENERIC;
        c.TargetName = const_cast<char*>("Korvane Dravik");
        c.UserName = const_cast<char*>(user);
        // The blob is the bare password bytes without a terminating null; its length is carried by
        // CredentialBlobSize alone.
        c.CredentialBlob = reinterpret_cast<BYTE*>(const_cast<char*>(password.data()));
        c.CredentialBlobSize = static_cast<DWORD>(password.size());
        c.Persist = CRED_PERSIST_LOCAL_MACHINE;
        ASSERT_TRUE(CredWriteA(&c, 0)) << GetLastError();
    }
};

TEST_F(RegistrySettings, TheEntryIsFoundByVendorAndNameAmongOthers) {
    // Two decoys, one matching only by Name and one only by Vendor. A search that tests a single
    // value could stop at either.
    RegCloseKey(Entry("Other - Dravik", "Other", "Dravik"));
    RegCloseKey(Entry("Korvane - Kit", "Korvane", "Kit"));
    HKEY key = DeviceEntry("127.0.0.9");
    RegCloseKey(key);
    j2534d::DeviceSettings s;
    std::string error;
    ASSERT_TRUE(Load(&s, &error)) << error;
    EXPECT_EQ(s.host, "127.0.0.9");
    EXPECT_EQ(s.port, 7100);
    EXPECT_EQ(s.logging, 0x80000005u);
    EXPECT_EQ(s.loggingDirectory, "C:\\Program Files\\Korvane\\Dravik");
    EXPECT_EQ(s.pinChannel[j2534d::kPins6_14], 2u);
    EXPECT_EQ(s.pinChannel[j2534d::kPins3_11], 1u);
    EXPECT_EQ(s.pinChannel[j2534d::kPins12_13], 3u);
    // A fresh entry has only the DWCAN name for pins 1/9.
    EXPECT_EQ(s.pinChannel[j2534d::kPins1_9], 4u);
    // Loopback without a stored password: the simulator's credentials.
    EXPECT_EQ(s.user, "brivet");
    EXPECT_EQ(s.password, "brivet");
}

TEST_F(RegistrySettings, TheDialogsPinValueForPinsOneAndNineWins) {
    HKEY key = DeviceEntry("127.0.0.9");
    // DeviceEntry has already stored 4 under the DWCAN name, so both names are present and the 6
    // must be chosen.
    SetNumber(key, "FTCAN J1962 Pins 1, 9", 6);
    RegCloseKey(key);
    j2534d::DeviceSettings s;
    std::string error;
    ASSERT_TRUE(Load(&s, &error)) << error;
    EXPECT_EQ(s.pinChannel[j2534d::kPins1_9], 6u);
}

TEST_F(RegistrySettings, ThePasswordComesFromTheCredentialStoreOrTheEnvironment) {
    // Not a loopback address, so the simulator's credentials do not apply and Load must fail until
    // a password is supplied.
    HKEY key = DeviceEntry("10.20.30.40");
    // A password value in the entry is not read.
    SetText(key, "Password", "from-the-registry");
    RegCloseKey(key);
    j2534d::DeviceSettings s;
    std::string error;
    EXPECT_FALSE(Load(&s, &error));
    EXPECT_NE(error.find("BRIVET_PASSWORD"), std::string::npos) << error;

    StoreCredential("shop", "from-the-store");
    // Emptied so that values from the previous Load cannot satisfy the checks.
    s = {};
    ASSERT_TRUE(Load(&s, &error)) << error;
    EXPECT_EQ(s.user, "shop");
    EXPECT_EQ(s.password, "from-the-store");

    // The credential is still stored: the environment overrides its password, while the user name
    // still comes from it.
    SetEnv("BRIVET_PASSWORD", "from-the-environment");
    s = {};
    ASSERT_TRUE(Load(&s, &error)) << error;
    EXPECT_EQ(s.password, "from-the-environment");
    EXPECT_EQ(s.user, "shop");
}

TEST_F(RegistrySettings, NoEntryNoDevice) {
    RegCloseKey(Entry("Korvane - Dravik", "korvane", "dravik"));  // letter case differs
    j2534d::DeviceSettings s;
    std::string error;
    EXPECT_FALSE(Load(&s, &error));
    EXPECT_NE(error.find("no Korvane Dravik entry"), std::string::npos) << error;
}

}  // namespace
