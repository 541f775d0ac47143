// The OpenCode driver on a real io_context, store and pool, for the room's tests.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <map>
#include <thread>

#include "drivers/opencode/opencode.h"
#include "store/new_task_config.h"
#include "store/tasks.h"
#include "store/workspaces.h"
#include "support/testkit.h"

namespace tw::opencode {

inline const char* kFakeOpencode = TW_PEERS_DIR "/../fakes/opencode/opencode";
using testkit::TempDir;

// The driver on a fake `opencode serve`: a store with an OpenCode task or two, the pool,
// and the events the window would receive.
struct DriverFixture {
  TempDir tmp{"tw-oc-driver"};
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::vector<std::thread> threads;
  std::shared_ptr<state::AppState> state = testkit::open_state(tmp / "data");
  testkit::RecordingSink sink;
  session::TaskEventEmitter emitter{&sink};
  std::shared_ptr<OpencodePool> pool;
  std::shared_ptr<OpencodePermissions> permissions = std::make_shared<OpencodePermissions>();
  std::shared_ptr<OpencodeDriver> driver;
  fs::path log = tmp / "fake.log";
  fs::path ws = tmp / "ws";
  int64_t workspace_id = 0;

  explicit DriverFixture(std::chrono::seconds idle = std::chrono::seconds(120), std::string exe = kFakeOpencode,
                         std::map<std::string, std::string> extra_env = {},
                         std::chrono::seconds ready_timeout = std::chrono::seconds(10),
                         std::chrono::milliseconds answer_timeout = std::chrono::minutes(5)) {
    fs::create_directories(ws);
    {
      auto c = state->db->lock();
      store::set_cli_path(*c, store::CliKind::kOpencode, exe);
      workspace_id = store::upsert_workspace(*c, "ws", ws.string(), false).id;
    }
    OpencodeServices ps{.store = *state->db, .data_dir = tmp / "data"};
    ps.base_env = [this, extra_env] {
      auto env = platform::Environment::current();
      env.set("FAKE_OPENCODE_LOG", log.string());
      for (const auto& [k, v] : extra_env) env.set(k, v);
      return env;
    };
    ps.ready_timeout = ready_timeout;
    pool = std::make_shared<OpencodePool>(io.get_executor(), ps);
    OpencodeDriverServices ds{.store = *state->db, .emitter = &emitter, .permissions = permissions, .pool = pool};
    ds.emit_status = [this](int64_t id, store::TaskStatus s) { state::emit_task_status(sink, id, s); };
    ds.idle_timeout = idle;
    ds.answer_timeout = answer_timeout;
    driver = std::make_shared<OpencodeDriver>(io.get_executor(), ds);
    for (int i = 0; i < 3; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~DriverFixture() {
    asio::co_spawn(io, pool->stop_all(), asio::use_future).get();
    work.reset();
    driver.reset();
    pool.reset();
    for (auto& t : threads) t.join();
  }
  int64_t task(std::optional<std::string> permission = std::nullopt) {
    auto c = state->db->lock();
    store::NewTaskConfig cfg;
    cfg.cli_kind = store::CliKind::kOpencode;
    cfg.opencode_permission = permission;
    return store::create_task_with_config(*c, workspace_id, "t", cfg).id;
  }
  std::future<void> turn(int64_t id, std::string text, std::optional<ModelChoice> model = std::nullopt,
                         std::optional<ProxyEnv> proxy = std::nullopt, std::optional<fs::path> cwd = std::nullopt) {
    OpencodeTurnRequest r{.task_id = id, .text = std::move(text), .cwd = (cwd ? *cwd : ws).string(), .proxy = proxy,
                          .model = model};
    return asio::co_spawn(io, driver->run_opencode_turn(r), asio::use_future);
  }
  std::vector<std::string> kinds(int64_t id) { return sink.kinds(id); }
  std::vector<testkit::Json> of(int64_t id) { return sink.task_events(id); }
  std::vector<std::string> statuses(int64_t id) { return sink.statuses(id); }
  store::Task load(int64_t id) {
    auto c = state->db->lock();
    return store::get_task(*c, id);
  }
  std::vector<testkit::Json> requests(const std::string& tail) {
    std::vector<testkit::Json> out;
    for (auto& l : testkit::read_jsonl(log)) {
      if (l.contains("path") && l["path"].get<std::string>().find(tail) != std::string::npos) out.push_back(l);
    }
    return out;
  }
};


}  // namespace tw::opencode
