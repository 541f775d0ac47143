// Shared by this room's process tests: the driver over the fixture every family's driver
// tests share (here with one Codex task), pointed at the fake `codex` of tests/fakes.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "drivers/codex/codex.h"
#include "support/driver_fixture.h"

namespace tw::codex::testing {

using testkit::read_jsonl;

class CodexDriverTest : public testkit::DriverFixture {
 protected:
  CodexDriverTest() : DriverFixture("tw-codex-drv", store::CliKind::kCodex) {}

  void SetUp() override {
    log_ = root_ / "log";
    fs::create_directories(log_);
    home_env_.emplace("HOME", (root_ / "home").string());
    DriverFixture::SetUp();
    auto c = store_.lock();
    store::set_cli_path(*c, store::CliKind::kCodex, fake_program("codex", "codex"));
  }

  void TearDown() override {
    if (driver_) run(driver_->stop_all_codex_processes());
    driver_.reset();
    DriverFixture::TearDown();
    home_env_.reset();
  }

  CodexDriverServices services() { return driver_services<CodexDriverServices>(); }

  void make_driver(std::chrono::milliseconds timeout = std::chrono::seconds(60), size_t max_line = 16 << 20) {
    auto s = services();
    s.request_timeout = timeout;
    s.max_line_bytes = max_line;
    s.base_env = [this] { return environment_with({{"FAKE_CODEX_LOG", log_.string()}}); };
    driver_ = CodexDriver::create(std::move(s));
  }

  CodexSendTurn turn(std::string text, std::optional<std::string> thread = std::nullopt) {
    CodexSendTurn t;
    t.task_id = task_;
    t.cwd = work_.string();
    t.thread_id = std::move(thread);
    t.launch.model = "m";
    t.parts = {session::seg::Text{std::move(text)}};
    return t;
  }

  std::vector<Json> received() { return read_jsonl(log_ / "in.jsonl"); }
  std::vector<std::string> methods() {
    std::vector<std::string> out;
    for (auto& m : received()) out.push_back(m.contains("method") ? m["method"].get<std::string>() : "<answer>");
    return out;
  }
  bool saw_kind(const std::string& k) {
    auto ks = kinds();
    return std::find(ks.begin(), ks.end(), k) != ks.end();
  }
  pid_t pid() {
    pid_t p = 0;
    driver_->procs().with_task(task_, [&](CodexProcess& cp) { p = cp.child->pid(); });
    return p;
  }

  fs::path log_;
  std::optional<testkit::ScopedEnv> home_env_;
  std::shared_ptr<CodexDriver> driver_;
};

}  // namespace tw::codex::testing
