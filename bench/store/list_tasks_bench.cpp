// `list_tasks` over 10,000 tasks: the Task JSON the command answers, written from the rows,
// as a ratio to the sqlite3 shell running the very same query with -json on the same file
// in the same run (process start included, output to /dev/null).
//
//   bench_store_list_tasks [--tasks=N] [--runs=N]
//
// Target: ratio (store time / sqlite3 time) at most 1.0. Always exits 0 once measured;
// a setup failure (no sqlite3, a wrong row count) exits 1.
#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "../common/measure.h"
#include "../common/tasks.h"
#include "base/json/json.h"
#include "store/connection.h"
#include "store/tasks.h"
#include "store/workspaces.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;
using tw::bench::median;
using namespace tw::store;
using tw::bench::fill;

int flag(int argc, char** argv, const std::string& name, int fallback) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--" + name + "=", 0) == 0) return std::atoi(a.c_str() + name.size() + 3);
  }
  return fallback;
}

// Identity sealing: the benchmark stores no secrets.
Sealer plain_sealer() {
  return {[](std::string_view s) { return std::string(s); },
          [](std::string_view) -> std::optional<std::string> { return std::nullopt; }};
}

// The SQL text of the store's listing with its parameters filled in, taken from the
// connection itself so that the shell runs exactly what the store runs.
std::string captured_sql;
int trace(unsigned, void*, void* stmt, void*) {
  if (char* sql = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(stmt))) {
    captured_sql = sql;
    sqlite3_free(sql);
  }
  return 0;
}

// Runs the shell with stdout to `out_path` and answers its wall time, or -1 on failure.
double run_shell(const fs::path& db, const std::string& sql, const std::string& out_path) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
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
  auto t1 = Steady::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int tasks = flag(argc, argv, "tasks", 10000);
  const int runs = std::max(3, flag(argc, argv, "runs", 9));
  char tmpl[] = "/tmp/tw_bench_store_XXXXXX";
  fs::path root = mkdtemp(tmpl);
  fs::path db = root / "tarnwheel.db";
  int exit_code = 0;
  try {
    auto h = StoreHandle::open(db, {plain_sealer(), {}});
    int64_t ws = 0;
    {
      auto c = h.lock();
      ws = upsert_workspace(*c, "project", "/home/dev/project", true).id;
      fill(*c, ws, tasks);
      sqlite3_trace_v2(c->db(), SQLITE_TRACE_STMT, trace, nullptr);
      if (list_tasks(*c, ws).size() != static_cast<size_t>(tasks)) throw std::runtime_error("row count");
      sqlite3_trace_v2(c->db(), 0, nullptr, nullptr);
    }

    // One checked run of each: both answer every task.
    const std::string check_path = (root / "shell.json").string();
    if (run_shell(db, captured_sql, check_path) < 0) throw std::runtime_error("sqlite3 -json failed");
    std::ifstream in(check_path);
    size_t shell_rows = nlohmann::json::parse(in).size();
    std::string ours;
    {
      auto c = h.lock();
      ours = list_tasks_json(*c, ws);
      if (ours != tasks_to_json(list_tasks(*c, ws))) throw std::runtime_error("the listing's JSON differs from the records'");
    }
    size_t store_rows = nlohmann::json::parse(ours).size();
    if (shell_rows != static_cast<size_t>(tasks) || store_rows != static_cast<size_t>(tasks)) {
      throw std::runtime_error("row counts differ: sqlite3 " + std::to_string(shell_rows) + ", store " +
                               std::to_string(store_rows));
    }

    std::vector<double> store_ms, shell_ms;
    size_t bytes = 0;
    for (int r = 0; r < runs; ++r) {
      auto t0 = Steady::now();
      {
        auto c = h.lock();
        std::string out = list_tasks_json(*c, ws);
        bytes = out.size();
      }
      store_ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
      double s = run_shell(db, captured_sql, "/dev/null");
      if (s < 0) throw std::runtime_error("sqlite3 -json failed");
      shell_ms.push_back(s);
    }
    const double store = median(store_ms), shell = median(shell_ms);
    const double ratio = store / shell;
    std::printf("list_tasks over %d tasks (%zu bytes of JSON), median of %d runs\n", tasks, bytes, runs);
    std::printf("  store (list_tasks + Task JSON): %8.2f ms\n", store);
    std::printf("  sqlite3 -json, same query:      %8.2f ms\n", shell);
    std::printf("ratio store/sqlite3 = %.3f (target <= 1.0): %s\n", ratio, ratio <= 1.0 ? "met" : "NOT MET");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_store_list_tasks: %s\n", e.what());
    exit_code = 1;
  }
  fs::remove_all(root);
  return exit_code;
}
