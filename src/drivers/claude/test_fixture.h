// Shared by this room's process tests: the driver over the fixture every family's driver
// tests share, with HOME in the test's own folder.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

#include "drivers/claude/claude.h"
#include "support/driver_fixture.h"

namespace tw::claude::testing {

using testkit::gone_within;
using testkit::plain_sealer;
using testkit::process_alive;
using testkit::read_file;
using testkit::read_jsonl;
using testkit::Recorded;
using testkit::RecordingSink;

class DriverTest : public testkit::DriverFixture {
 protected:
  DriverTest() : DriverFixture("tw-claude", CliKind::kClaude) {}

  void SetUp() override {
    home_ = root_ / "home";
    log_ = root_ / "log";
    fs::create_directories(home_);
    fs::create_directories(log_);
    home_env_.emplace("HOME", home_.string());
    DriverFixture::SetUp();
  }

  void TearDown() override {
    if (driver_) run(driver_->stop_all_claude_processes());
    driver_.reset();
    DriverFixture::TearDown();
    home_env_.reset();
  }

  DriverServices services() {
    auto s = driver_services<DriverServices>();
    s.plugin_generation = &plugin_generation_;
    return s;
  }

  void make_driver(DriverServices s) { driver_ = ClaudeDriver::create(std::move(s)); }

  // Points the task's family at the fake `claude` of tests/fakes, which plays
  // root_/scenario.json and logs into log_; answers the services to start it with.
  DriverServices fake_claude_services() {
    {
      auto c = store_.lock();
      store::set_cli_path(*c, CliKind::kClaude, fake_program("claude", "claude"));
    }
    auto s = services();
    s.base_env = [this] {
      return environment_with({{"FAKE_CLAUDE_SCENARIO", (root_ / "scenario.json").string()},
                               {"FAKE_CLAUDE_LOG", log_.string()}});
    };
    return s;
  }

  fs::path home_, log_;
  std::optional<testkit::ScopedEnv> home_env_;
  std::atomic<uint64_t> plugin_generation_{0};
  std::shared_ptr<ClaudeDriver> driver_;
};

}  // namespace tw::claude::testing
