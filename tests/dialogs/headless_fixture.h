#pragma once
// Dialogs run against the headless backend: every case starts with it in
// place and ends with no errors, no interaction left unused and no answer
// left unread.
#include <gtest/gtest.h>

#include "framework/headless/headless_backend.h"

namespace dialogtest {

class HeadlessTest : public ::testing::Test {
protected:
    void SetUp() override { previous_ = fw::SetBackend(&backend_); }
    void TearDown() override {
        fw::SetBackend(previous_);
        EXPECT_TRUE(backend_.Errors().empty()) << ::testing::PrintToString(backend_.Errors());
        EXPECT_EQ(backend_.PendingInteractions(), 0u);
        EXPECT_EQ(backend_.PendingAnswers(), 0u);
    }
    fw::HeadlessBackend backend_{ZR_CONFIG_RC};
    fw::Backend* previous_ = nullptr;
};

}  // namespace dialogtest
