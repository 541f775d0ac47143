// The bots' hook on every task event, for tasks no chat owns: one million events (text,
// deltas, tool calls and results, results) of tasks that are not in the owner map, with
// 1,000 chat-owned tasks in it, against a bare lookup in a map of the same size.
//
//   bots_bench [--events=N]
//
// Target: no statement reaches the store while the events pass (counted by a trace on
// the store's connection), and the hook costs about one map lookup: ratio (hook time /
// bare lookup time) at most 3. Exits 1 when a statement ran.
#include <sqlite3.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "features/bots/chat.h"
#include "features/bots/manager.h"
#include "store/bots.h"
#include "store/connection.h"

namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;
namespace ev = tw::session::ev;

int flag(int argc, char** argv, const std::string& name, int fallback) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--" + name + "=", 0) == 0) return std::atoi(a.c_str() + name.size() + 3);
  }
  return fallback;
}

long statements = 0;
int count_statement(unsigned, void*, void*, void*) {
  ++statements;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int events = flag(argc, argv, "events", 1'000'000);
  const fs::path dir = fs::temp_directory_path() / ("tw-bots-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  tw::store::Sealer sealer{[](std::string_view s) { return std::string(s); },
                           [](std::string_view) -> std::optional<std::string> { return std::nullopt; }};
  auto db = std::make_shared<tw::store::StoreHandle>(tw::store::StoreHandle::open(dir / "tarnwheel.db", {sealer, {}}));
  std::string bot;
  {
    auto c = db->lock();
    bot = tw::store::create_bot(*c, tw::store::BotKind::kWechat).id;
  }
  boost::asio::io_context io;
  auto m = std::make_shared<tw::bots::BotManager>(io.get_executor(), nullptr, db, tw::bots::BotRuntimeHooks{});
  std::map<int64_t, int> bare;
  for (int64_t t = 1; t <= 1000; ++t) {
    m->sessions().set_task_owner(t * 7, bot, "wx_" + std::to_string(t));
    bare[t * 7] = 1;
  }
  const std::vector<tw::session::DisplayEvent> kinds = {
      ev::AssistantText{"a passage of text", std::nullopt},
      ev::AssistantDelta{"a delta", std::nullopt},
      ev::ToolUse{"t1", "Bash", {{"command", "ls"}}, std::nullopt},
      ev::ToolResult{"t1", "out", false, std::nullopt},
      ev::Result{false},
  };
  {
    auto c = db->lock();
    sqlite3_trace_v2(c->db(), SQLITE_TRACE_STMT, count_statement, nullptr);
  }

  // Ids between the owned ones (7, 14, ... 7000), never one of them.
  auto unowned = [](int i) -> int64_t { return 7 * (i % 1000) + 1 + i % 6; };
  const auto t0 = Steady::now();
  for (int i = 0; i < events; ++i) {
    const int64_t id = unowned(i);
    tw::bots::bot_on_task_event(*m, id, kinds[static_cast<size_t>(i) % kinds.size()]);
  }
  const double hook_ms = std::chrono::duration<double, std::milli>(Steady::now() - t0).count();
  long hits = 0;
  const auto t1 = Steady::now();
  for (int i = 0; i < events; ++i) {
    const int64_t id = unowned(i);
    hits += bare.count(id);
  }
  const double bare_ms = std::chrono::duration<double, std::milli>(Steady::now() - t1).count();
  {
    auto c = db->lock();
    sqlite3_trace_v2(c->db(), 0, nullptr, nullptr);
  }
  fs::remove_all(dir);

  std::printf("events: %d\nhook: %.1f ms (%.1f ns/event)\nbare lookup: %.1f ms (%.1f ns/lookup, %ld hits)\n", events, hook_ms,
              hook_ms * 1e6 / events, bare_ms, bare_ms * 1e6 / events, hits);
  std::printf("ratio (hook / bare lookup): %.2f (target <= 3)\nstore statements: %ld (target 0)\n",
              bare_ms > 0 ? hook_ms / bare_ms : 0.0, statements);
  return statements == 0 ? 0 : 1;
}
