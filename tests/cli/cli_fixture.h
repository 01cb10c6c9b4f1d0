#pragma once
// brivet::Run against an in-process simulator on a free loopback port, with
// the output streams captured.
#include "cli.h"

#include <brivetsim/channels.h>
#include <brivetsim/simulator.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace clitest {

struct Result {
    int code = -1;
    std::string out, err;
};

class CliTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim = std::make_unique<brivetsim::Simulator>();
        ASSERT_TRUE(sim->Start());
    }
    void TearDown() override { sim->Stop(); }

    // brivet --port <simulator> --timeout 5000 args..., with the password given
    // (none: the password source has nothing).
    Result Brivet(const std::vector<std::string>& args, const char* password = "brivet",
                  const brivet::StopFlag* stop = nullptr) {
        std::vector<std::string> all = {"--port", std::to_string(sim->Port()), "--timeout", "5000"};
        all.insert(all.end(), args.begin(), args.end());
        return BrivetAsIs(all, password, stop);
    }

    // brivet args... as they stand, in the environment `env` (nothing else is set).
    // The last password prompt shown goes to *prompt.
    Result BrivetAsIs(const std::vector<std::string>& args, const char* password = "brivet",
                      const brivet::StopFlag* stop = nullptr, const std::map<std::string, std::string>& env = {},
                      std::string* prompt = nullptr) {
        std::vector<std::string> all = {"brivet"};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<const char*> argv;
        for (const std::string& a : all) argv.push_back(a.c_str());
        std::ostringstream out, err;
        brivet::Io io{out, err, [password, prompt](const std::string& text, std::string* p) {
                          if (prompt) *prompt = text;
                          if (!password) return false;
                          *p = password;
                          return true;
                      }};
        io.environment = [env](const char* name) -> std::optional<std::string> {
            const auto it = env.find(name);
            if (it == env.end()) return std::nullopt;
            return it->second;
        };
        io.stop = stop;
        io.in = input;
        Result r;
        r.code = brivet::Run(static_cast<int>(argv.size()), argv.data(), io);
        r.out = out.str();
        r.err = err.str();
        return r;
    }

    // Commands the clients sent to (dest, channel) with this id, with their data.
    std::vector<std::vector<uint8_t>> Commands(uint8_t dest, uint8_t channel, uint8_t cmd) const {
        std::vector<std::vector<uint8_t>> found;
        for (const auto& r : sim->Record()) {
            const auto& f = r.frame;
            if (f.type == brivetsim::kCommand && f.dest == dest && f.destChannel == channel && f.body.size() >= 4 &&
                f.body[0] == cmd)
                found.emplace_back(f.body.begin() + 4, f.body.end());
        }
        return found;
    }

    std::unique_ptr<brivetsim::Simulator> sim;
    std::istream* input = nullptr;  // the program's standard input; none when null
};

}  // namespace clitest
