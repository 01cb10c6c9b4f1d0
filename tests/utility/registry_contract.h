/*
 * Runs one set of behavioural checks on whatever registry type a test source plugs in as R. Each
 * test works below a single scratch key, which the fixture clears before and after, so leftovers
 * from an interrupted run do not disturb the next one. Tests create keys through the fixture, act
 * through the Registry interface and close their own handles. A new test must also be named in the
 * registration at the end, or GoogleTest reports it as missing.
 */
#pragma once

// What the device entry logic relies on from a registry, checked against any
// implementation: the in-memory one natively, the system's under Wine.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "registry.h"

namespace config::testing {

inline const char kScratch[] = "Software\\ZrEntryContract";

// Deletes a key and everything below it, through the interface.
inline void DeleteTree(Registry& registry, RegKey parent, const std::string& path) {
    RegKey key = kNoKey;
    // A missing path simply ends the call, so SetUp also works when no scratch tree exists.
    if (registry.OpenKey(parent, path.c_str(), &key) != kErrorSuccess) {
        return;
    }
    char name[256];
    // Index 0 is asked for every time because the recursive call removes that child and the next
    // one moves down. Counting up over a, b, c would delete a and then find c at index 1, leaving
    // b.
    while (registry.EnumKey(key, 0, name, sizeof name) == kErrorSuccess) {
        DeleteTree(registry, key, name);
    }
    // The children are gone by now, which DeleteKey requires. Deletion goes by path from the
    // parent, so the key's own handle can be closed first.
    registry.CloseKey(key);
    registry.DeleteKey(parent, path.c_str());
}

template <typename R>
class RegistryContract : public ::testing::Test {
protected:
    void SetUp() override { DeleteTree(registry, kLocalMachine, kScratch); }
    void TearDown() override { DeleteTree(registry, kLocalMachine, kScratch); }

    // The sub path brings its own leading backslash, since it is appended directly to kScratch.
    // The caller owns the returned handle and must close it.
    RegKey Create(const std::string& sub) {
        RegKey key = kNoKey;
        EXPECT_EQ(registry.CreateKey(kLocalMachine, (std::string(kScratch) + sub).c_str(), &key), kErrorSuccess);
        return key;
    }

    R registry;
};

TYPED_TEST_SUITE_P(RegistryContract);

TYPED_TEST_P(RegistryContract, CreateMakesTheWholePathAndOpenFindsIt) {
    Registry& r = this->registry;
    RegKey key = kNoKey;
    EXPECT_EQ(r.OpenKey(kLocalMachine, "Software\\ZrEntryContract\\A\\B", &key), kErrorFileNotFound);
    const RegKey created = this->Create("\\A\\B");
    // The all-lower-case spelling shows that lookup ignores case.
    ASSERT_EQ(r.OpenKey(kLocalMachine, "software\\zrentrycontract\\a\\b", &key), kErrorSuccess);
    r.CloseKey(key);
    r.CloseKey(created);
}

TYPED_TEST_P(RegistryContract, EnumerationGoesInNameOrderAndEndsWith259) {
    Registry& r = this->registry;
    // Created as b, A, c but expected as A, b, c, so an implementation that returns creation order
    // fails.
    for (const char* name : {"\\b", "\\A", "\\c"}) {
        r.CloseKey(this->Create(name));
    }
    RegKey key = kNoKey;
    ASSERT_EQ(r.OpenKey(kLocalMachine, kScratch, &key), kErrorSuccess);
    std::vector<std::string> names;
    char name[256];
    std::uint32_t index = 0;
    long status = kErrorSuccess;
    while ((status = r.EnumKey(key, index, name, sizeof name)) == kErrorSuccess) {
        names.push_back(name);
        ++index;
    }
    EXPECT_EQ(status, kErrorNoMoreItems);
    EXPECT_EQ(names, (std::vector<std::string>{"A", "b", "c"}));
    EXPECT_EQ(r.EnumKey(key, 7, name, sizeof name), kErrorNoMoreItems);
    r.CloseKey(key);
}

TYPED_TEST_P(RegistryContract, DeleteRefusesAKeyWithSubkeys) {
    Registry& r = this->registry;
    r.CloseKey(this->Create("\\Parent\\Child"));
    RegKey scratch = kNoKey;
    ASSERT_EQ(r.OpenKey(kLocalMachine, kScratch, &scratch), kErrorSuccess);
    EXPECT_EQ(r.DeleteKey(scratch, "Parent"), kErrorAccessDenied);
    RegKey key = kNoKey;
    // The refused delete must leave the tree intact. Afterwards the child has to go before the
    // parent can.
    EXPECT_EQ(r.OpenKey(scratch, "Parent\\Child", &key), kErrorSuccess);
    r.CloseKey(key);
    EXPECT_EQ(r.DeleteKey(scratch, "Parent\\Child"), kErrorSuccess);
    EXPECT_EQ(r.DeleteKey(scratch, "Parent"), kErrorSuccess);
    EXPECT_EQ(r.OpenKey(scratch, "Parent", &key), kErrorFileNotFound);
    EXPECT_EQ(r.DeleteKey(scratch, "Parent"), kErrorFileNotFound);
    r.CloseKey(scratch);
}

TYPED_TEST_P(RegistryContract, DeleteWorksWhileAHandleIsOpen) {
    Registry& r = this->registry;
    const RegKey leaf = this->Create("\\Leaf");
    RegKey scratch = kNoKey;
    ASSERT_EQ(r.OpenKey(kLocalMachine, kScratch, &scratch), kErrorSuccess);
    EXPECT_EQ(r.DeleteKey(scratch, "Leaf"), kErrorSuccess);
    const std::uint8_t data[4] = {1, 0, 0, 0};
    // A handle to a deleted key no longer accepts writes but still has to be closed. Which error
    // comes back is left open.
    EXPECT_NE(r.SetValue(leaf, "x", kRegDword, data, 4), kErrorSuccess);
    RegKey again = kNoKey;
    EXPECT_EQ(r.OpenKey(scratch, "Leaf", &again), kErrorFileNotFound);
    r.CloseKey(leaf);
    r.CloseKey(scratch);
}

TYPED_TEST_P(RegistryContract, ValuesRoundTripAndAbsentOnesLeaveTheBuffer) {
    Registry& r = this->registry;
    const RegKey key = this->Create("\\Values");
    const char text[] = "Korvane";
    // The size counts the terminating null, so 8 bytes are stored and the query must report 8.
    ASSERT_EQ(r.SetValue(key, "Vendor", kRegSz, reinterpret_cast<const std::uint8_t*>(text), sizeof text),
              kErrorSuccess);
    // Low byte first: 0x1B58 is 7000.
    const std::uint8_t number[4] = {0x58, 0x1B, 0, 0};
    ASSERT_EQ(r.SetValue(key, "PortNum", kRegDword, number, 4), kErrorSuccess);

    std::uint8_t buffer[64];
    std::memset(buffer, 0xAB, sizeof buffer);
    std::uint32_t size = sizeof buffer;
    std::uint32_t type = 0;
    EXPECT_EQ(r.QueryValue(key, "Missing", &type, buffer, &size), kErrorFileNotFound);
    EXPECT_EQ(buffer[0], 0xAB);

    // The size is capacity on the way in and length on the way out, so it is reset before each
    // query.
    size = sizeof buffer;
    ASSERT_EQ(r.QueryValue(key, "vendor", &type, buffer, &size), kErrorSuccess);
    EXPECT_EQ(type, kRegSz);
    EXPECT_EQ(size, sizeof text);
    EXPECT_STREQ(reinterpret_cast<const char*>(buffer), "Korvane");

    size = sizeof buffer;
    ASSERT_EQ(r.QueryValue(key, "PortNum", &type, buffer, &size), kErrorSuccess);
    EXPECT_EQ(type, kRegDword);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(buffer[0] | (buffer[1] << 8), 7000);

    // Three bytes cannot hold the eight stored, and the call must report the length that is
    // needed.
    size = 3;
    EXPECT_EQ(r.QueryValue(key, "Vendor", &type, buffer, &size), kErrorMoreData);
    EXPECT_EQ(size, sizeof text);
    r.CloseKey(key);
}

REGISTER_TYPED_TEST_SUITE_P(RegistryContract, CreateMakesTheWholePathAndOpenFindsIt,
                            EnumerationGoesInNameOrderAndEndsWith259, DeleteRefusesAKeyWithSubkeys,
                            DeleteWorksWhileAHandleIsOpen, ValuesRoundTripAndAbsentOnesLeaveTheBuffer);

}  // namespace config::testing
