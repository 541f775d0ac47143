// The board over 10,000 cards with 10 comments each (a tenth of them waiting for another
// card): `board_list_cards` through the running program's WebSocket, as the window asks
// for it, and one board pass in process, each beside the sqlite3 shell running the card
// query with -json on the same file in the same run (process start included), alternately.
//
//   board_bench [--program=PATH] [--cards=N] [--comments=N] [--runs=N]
//
// Figures are reported, not enforced; a setup failure exits 1.
#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../common/measure.h"
#include "../common/program.h"
#include "base/json/json.h"
#include "dispatch/app.h"
#include "dispatch/state.h"
#include "features/board/board.h"
#include "store/connection.h"
#include "store/workspaces.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;
using tw::bench::load_average;
using tw::bench::median;
using tw::bench::ms_since;

int flag(int argc, char** argv, const std::string& name, int fallback) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--" + name + "=", 0) == 0) return std::atoi(a.c_str() + name.size() + 3);
  }
  return fallback;
}

tw::store::Sealer plain_sealer() {
  return {[](std::string_view s) { return std::string(s); },
          [](std::string_view) -> std::optional<std::string> { return std::nullopt; }};
}

struct NullSink : tw::EventSink {
  void emit(std::string_view, nlohmann::json) override {}
};

double run_shell(const fs::path& db, const std::string& sql) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::string db_s = db.string();
  std::vector<char*> argv = {const_cast<char*>("sqlite3"), const_cast<char*>("-json"), db_s.data(),
                             const_cast<char*>(sql.c_str()), nullptr};
  auto t0 = Steady::now();
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "sqlite3", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return ms_since(t0);
}

// The card query of the listing, as the store runs it.
const char* kCardQuery =
    "SELECT id, title, description, column_name, position, priority, due_date, tags, workspace_id, use_worktree, "
    "cli_kind, cli_config, task_id, last_error, created_at, updated_at FROM board_cards ORDER BY CASE column_name "
    "WHEN 'planning' THEN 0 WHEN 'pending' THEN 1 WHEN 'in_progress' THEN 2 WHEN 'review' THEN 3 ELSE 4 END, "
    "position ASC, id ASC";

// Cards in columns the board pass leaves alone, each with its comments, every tenth waiting
// for the card before it.
void fill_board(tw::store::StoreHandle& handle, int cards, int comments) {
  auto c = handle.lock();
  const int64_t ws = tw::store::upsert_workspace(*c, "project", "/home/dev/project", true).id;
  sqlite3* raw = c->db();
  sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* card = nullptr;
  sqlite3_stmt* comment = nullptr;
  sqlite3_stmt* dep = nullptr;
  sqlite3_prepare_v2(raw,
                     "INSERT INTO board_cards (title, description, column_name, position, tags, workspace_id, "
                     "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, '[\"a\",\"b\"]', ?5, ?6, ?6)",
                     -1, &card, nullptr);
  sqlite3_prepare_v2(raw, "INSERT INTO board_card_comments (card_id, body, created_at) VALUES (?1, ?2, ?3)", -1,
                     &comment, nullptr);
  sqlite3_prepare_v2(raw, "INSERT INTO board_card_deps (card_id, depends_on_card_id, created_at) VALUES (?1, ?2, ?3)",
                     -1, &dep, nullptr);
  const char* columns[] = {"planning", "review", "done"};  // nothing to dispatch
  const std::string now = "2024-05-01T10:00:00+00:00";
  for (int i = 0; i < cards; ++i) {
    const std::string title = "card " + std::to_string(i), text = "implement part " + std::to_string(i);
    sqlite3_bind_text(card, 1, title.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(card, 2, text.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(card, 3, columns[i % 3], -1, SQLITE_STATIC);
    sqlite3_bind_double(card, 4, 1000.0 * (i + 1));
    sqlite3_bind_int64(card, 5, ws);
    sqlite3_bind_text(card, 6, now.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(card) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(raw));
    sqlite3_reset(card);
    const int64_t id = sqlite3_last_insert_rowid(raw);
    for (int k = 0; k < comments; ++k) {
      const std::string body = "comment " + std::to_string(k) + " on " + title;
      sqlite3_bind_int64(comment, 1, id);
      sqlite3_bind_text(comment, 2, body.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(comment, 3, now.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(comment);
      sqlite3_reset(comment);
    }
    if (i % 10 == 9) {
      sqlite3_bind_int64(dep, 1, id);
      sqlite3_bind_int64(dep, 2, id - 1);
      sqlite3_bind_text(dep, 3, now.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(dep);
      sqlite3_reset(dep);
    }
  }
  sqlite3_finalize(card);
  sqlite3_finalize(comment);
  sqlite3_finalize(dep);
  sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr);
  if (tw::store::list_board_cards(*c).size() != static_cast<size_t>(cards)) throw std::runtime_error("row count");
}

}  // namespace

int main(int argc, char** argv) {
  const std::string program = tw::bench::flag(argc, argv, "program", TW_BENCH_PROGRAM);
  const int cards = flag(argc, argv, "cards", 10000);
  const int comments = flag(argc, argv, "comments", 10);
  const int runs = std::max(3, flag(argc, argv, "runs", 7));
  tw::bench::BenchHome home("board");
  // Where the program keeps its database under this XDG_DATA_HOME.
  const fs::path data = home / "data/com.tarnwheel.desktop";
  fs::create_directories(data);
  fs::permissions(data, fs::perms::owner_all);
  const fs::path db = data / "tarnwheel.db";
  std::vector<double> pass_ms, pass_shell_ms;
  auto setup = [&] {
    auto st = std::make_shared<tw::state::AppState>();
    st->db = std::make_shared<tw::store::StoreHandle>(tw::store::StoreHandle::open(db, {plain_sealer(), {}}));
    fill_board(*st->db, cards, comments);
    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    NullSink sink;
    tw::dispatch::App app(io, sink);
    app.manage(st);
    tw::board::install(app);
    std::thread runner([&] { io.run(); });
    for (int r = 0; r < runs; ++r) {
      double s = run_shell(db, kCardQuery);
      if (s < 0) throw std::runtime_error("sqlite3 -json failed");
      pass_shell_ms.push_back(s);
      auto t0 = Steady::now();
      boost::asio::co_spawn(io, tw::board::board_pass(app), boost::asio::use_future).get();
      pass_ms.push_back(ms_since(t0));
    }
    work.reset();
    runner.join();
  };
  return tw::bench::run_against_program("board_bench", program, home, setup, [&](const tw::bench::Running&,
                                                                                 tw::bench::WsClient& page) {
    std::vector<double> list_ms, shell_ms;
    size_t bytes = 0;
    page.call("board_list_cards", nlohmann::json::object());  // the first answer reads the file from disk
    for (int r = 0; r < runs; ++r) {
      double s = run_shell(db, kCardQuery);
      if (s < 0) throw std::runtime_error("sqlite3 -json failed");
      shell_ms.push_back(s);
      auto t0 = Steady::now();
      std::string answer = page.call_raw("board_list_cards", nlohmann::json::object());
      list_ms.push_back(ms_since(t0));
      bytes = answer.size();
      if (r == 0 && nlohmann::json::parse(answer)["ok"].size() != static_cast<size_t>(cards)) {
        throw std::runtime_error("board_list_cards answered the wrong count: " + answer.substr(0, 200));
      }
    }
    std::printf("board over %d cards x %d comments, median of %d runs, load %s\n", cards, comments, runs,
                load_average().c_str());
    std::printf("  board_list_cards over the WebSocket (%zu bytes): %8.2f ms\n", bytes, median(list_ms));
    std::printf("  sqlite3 -json, the card query:                  %8.2f ms\n", median(shell_ms));
    std::printf("  one board pass in process (two listings):       %8.2f ms (sqlite3 beside it %.2f ms)\n",
                median(pass_ms), median(pass_shell_ms));
    std::printf("ratios: listing/sqlite3 = %.2f (target <= 1.0), pass/sqlite3 = %.2f\n",
                median(list_ms) / median(shell_ms), median(pass_ms) / median(pass_shell_ms));
  });
}
