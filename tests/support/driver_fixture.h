// What the driver tests of every family stand on: a temporary root, a real store on a
// SQLite file in it with one workspace over root/work and one task of the family, an App
// whose events are recorded, and an io_context run by two threads. A family's fixture
// derives from it, makes its driver from driver_services<...>(), and its TearDown ends the
// driver's processes around this one, which stops the threads.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "dispatch/app.h"
#include "dispatch/args.h"
#include "dispatch/dispatcher.h"
#include "dispatch/reply.h"
#include "platform/process.h"
#include "session/display_event.h"
#include "session/emitter.h"
#include "session/history_entry.h"
#include "session/nested_records.h"
#include "session/segments.h"
#include "store/connection.h"
#include "store/enums.h"
#include "store/tasks.h"
#include "store/workspaces.h"
#include "support/testkit.h"

namespace tw::testkit {

class DriverFixture : public ::testing::Test {
 protected:
  DriverFixture(std::string_view prefix, store::CliKind kind) : root_(prefix), kind_(kind) {}

  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    work_ = root_ / "work";
    fs::create_directories(work_);
    store_ = store::StoreHandle::open(root_ / "data" / "tarnwheel.db", {plain_sealer(), {}});
    {
      auto c = store_.lock();
      workspace_ = store::upsert_workspace(*c, "w", work_.string(), false).id;
    }
    task_ = add_task("t");
    app_ = std::make_unique<dispatch::App>(io_, sink_);
    emitter_ = std::make_unique<session::TaskEventEmitter>(&sink_);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  // Also safe when SetUp did not run (a skipped test).
  void TearDown() override {
    work_guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  // Another task in the same workspace (opus, high effort), of the family unless told.
  int64_t add_task(const char* title, std::optional<store::CliKind> kind = std::nullopt,
                   store::PermissionMode mode = store::PermissionMode::kDefault) {
    auto c = store_.lock();
    return store::insert_task(*c, workspace_, title, store::Model::kOpus, store::Effort::kHigh, mode,
                              kind.value_or(kind_), std::nullopt, std::nullopt)
        .id;
  }

  // A family's services over this fixture's App, store and event emitter.
  template <class Services>
  Services driver_services() {
    Services s;
    s.app = app_.get();
    s.store = store_;
    s.emitter = emitter_.get();
    return s;
  }

  // The fake CLI tests/fakes/<folder>/<name>.
  static std::string fake_program(std::string_view folder, std::string_view name) {
    return std::string(TW_SOURCE_DIR) + "/tests/fakes/" + std::string(folder) + "/" + std::string(name);
  }
  // This process's environment with `vars` set: what a fake CLI is started in.
  static platform::Environment environment_with(const std::map<std::string, std::string>& vars) {
    auto env = platform::Environment::current();
    for (const auto& [k, v] : vars) env.set(k, v);
    return env;
  }

  template <class T>
  T run(boost::asio::awaitable<T> aw) {
    return boost::asio::co_spawn(io_, std::move(aw), boost::asio::use_future).get();
  }

  store::Task task() {
    auto c = store_.lock();
    return store::get_task(*c, task_);
  }
  std::vector<Json> task_events(std::string_view kind = {}) { return sink_.task_events(task_, kind); }
  std::vector<std::string> kinds() { return sink_.kinds(task_); }
  std::vector<std::string> statuses() { return sink_.statuses(task_); }

  // Declared first so that it goes last, after the store has closed its file.
  TempDir root_;
  store::CliKind kind_;
  fs::path work_;
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_guard_{
      io_.get_executor()};
  std::vector<std::thread> threads_;
  RecordingSink sink_;
  std::unique_ptr<dispatch::App> app_;
  std::unique_ptr<session::TaskEventEmitter> emitter_;
  store::StoreHandle store_;
  int64_t workspace_ = 0;
  int64_t task_ = 0;
};

}  // namespace tw::testkit
