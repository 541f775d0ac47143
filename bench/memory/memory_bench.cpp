// list_memory_files of Claude Code with a query, over a workspace whose auto-memory folder
// holds 500 topic files, through the running program's WebSocket as the memory page calls
// it (list, stat, match each name, then read and lower-case each file), against
// `grep -ril <query> <folder>` over the same files, timed in the same run. The query is in
// the text of every tenth file and in no name, so every file is read. Target: ours within
// 2x (median ratio ours/grep at most 2.0).
//
//   memory_bench [--program=PATH] [--runs=N]
//
// Exits 0 once measured (the target is reported, not enforced); 1 when something could not
// be set up or a call failed.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/folders.h"
#include "common/program.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Steady = std::chrono::steady_clock;

std::string dashes(std::string s) {
  for (char& c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
  }
  return s;
}

// grep's search of every file under `dir`, its wall time in ms, or -1.
double grep_ril(const std::string& query, const fs::path& dir) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args = {"grep", "-ril", query, dir.string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto start = Steady::now();
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "grep", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string program = tw::bench::flag(argc, argv, "program", TW_BENCH_PROGRAM);
  const int runs = std::max(3, std::atoi(tw::bench::flag(argc, argv, "runs", "9").c_str()));

  tw::bench::BenchHome root("memory");

  const fs::path project = root / "project";
  const fs::path topics = root / "home" / ".claude" / "projects" / dashes(project.string()) / "memory";
  fs::create_directories(topics);
  const std::string query = "Deployment Window";
  for (int i = 0; i < 500; ++i) {
    std::ofstream out(topics / ("topic-" + std::to_string(i) + ".md"));
    out << "# Topic " << i << "\n\n";
    for (int line = 0; line < 40; ++line) out << "Notes about module " << i << " line " << line << ": keep the build green.\n";
    if (i % 10 == 0) out << "The deployment window is Friday.\n";
  }
  std::ofstream(project / "CLAUDE.md") << "# Project rules\n";

  return tw::bench::run_against_program("memory_bench", program, root, [&](const tw::bench::Running&,
                                                                          tw::bench::WsClient& ws) {
    const int64_t ws_id = ws.call("open_workspace", {{"path", project.string()}})["id"].get<int64_t>();
    std::vector<double> ours, ref;
    size_t listed = 0;
    for (int i = 0; i < runs; ++i) {
      double r = grep_ril(query, topics);
      if (r < 0) throw std::runtime_error("grep failed");
      ref.push_back(r);
      auto start = Steady::now();
      Json list = ws.call("list_memory_files", {{"workspaceId", ws_id}, {"cli", "claude"}, {"query", query}});
      ours.push_back(std::chrono::duration<double, std::milli>(Steady::now() - start).count());
      listed = list.size();
    }
    if (listed != 50) throw std::runtime_error("listed " + std::to_string(listed) + " files, expected 50");
    const double ratio = tw::bench::median(ours) / tw::bench::median(ref);
    std::printf("list_memory_files with a query over 500 topic files (every file read), %d runs\n", runs);
    std::printf("  ours (through the WebSocket): median %.1f ms\n", tw::bench::median(ours));
    std::printf("  grep -ril:                    median %.1f ms\n", tw::bench::median(ref));
    std::printf("  ratio ours/grep %.2f (target <= 2.0): %s\n", ratio, ratio <= 2.0 ? "met" : "NOT MET");
  });
}
