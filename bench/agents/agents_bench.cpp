// list_agents of Claude Code with 500 agents in ~/.claude/agents and 50 cached plugins of
// 20 agents each, through the running program's WebSocket as the sub-agents page calls it
// (walk, read, parse every front matter, the deny switches), against
// `find <.claude> -name '*.md' -exec cat {} +` reading the same files, timed in the same
// run. Target: ours within 2x (median ratio ours/find at most 2.0).
//
//   agents_bench [--program=PATH] [--runs=N]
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

#include "common/program.h"
#include "common/ws.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Steady = std::chrono::steady_clock;

std::string flag(int argc, char** argv, const std::string& name, const std::string& fallback) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--" + name + "=", 0) == 0) return a.substr(name.size() + 3);
  }
  return fallback;
}

void write_agent(const fs::path& file, const std::string& name) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "---\nname: " << name << "\ndescription: Reviews code for " << name
                      << "\ntools: Read, Grep, Glob\nmodel: sonnet\ncolor: blue\n---\n\n"
                      << std::string(1500, 'p') << "\n";
}

// find's read of every agent file under `dir`, its wall time in ms, or -1.
double find_cat(const fs::path& dir) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args = {"find", dir.string(), "-name", "*.md", "-exec", "cat", "{}", "+"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto start = Steady::now();
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "find", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::string program = flag(argc, argv, "program", TW_BENCH_PROGRAM);
  const int runs = std::max(3, std::atoi(flag(argc, argv, "runs", "9").c_str()));

  char tmpl[] = "/tmp/tw_bench_agents_XXXXXX";
  fs::path root = mkdtemp(tmpl);
  setenv("HOME", (root / "home").c_str(), 1);
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  for (const char* d : {"home", "data", "config", "state", "run"}) fs::create_directories(root / d);
  fs::permissions(root / "run", fs::perms::owner_all);

  const fs::path claude = root / "home" / ".claude";
  for (int i = 0; i < 500; ++i) write_agent(claude / "agents" / ("agent-" + std::to_string(i) + ".md"), "agent-" + std::to_string(i));
  for (int p = 0; p < 50; ++p) {
    const fs::path version = claude / "plugins" / "cache" / "market" / ("plugin-" + std::to_string(p)) / "1.0.0";
    for (int a = 0; a < 20; ++a) write_agent(version / "agents" / ("a" + std::to_string(a) + ".md"), "p" + std::to_string(p) + "-a" + std::to_string(a));
  }
  std::ofstream(claude / "settings.json") << R"j({"permissions":{"deny":["Agent(agent-7)","Agent(plugin-3:p3-a1)"]}})j";

  int exit_code = 0;
  tw::bench::Running prog;
  try {
    prog = tw::bench::start_program(program, root / "program.stderr");
    tw::bench::WsClient ws(prog.port, prog.token);
    std::vector<double> ours, ref;
    size_t listed = 0;
    for (int i = 0; i < runs; ++i) {
      double r = find_cat(claude);
      if (r < 0) throw std::runtime_error("find failed");
      ref.push_back(r);
      auto start = Steady::now();
      Json list = ws.call("list_agents", {{"workspaceId", nullptr}, {"cli", "claude"}});
      ours.push_back(std::chrono::duration<double, std::milli>(Steady::now() - start).count());
      listed = list.size();
    }
    if (listed != 1500) throw std::runtime_error("listed " + std::to_string(listed) + " agents, expected 1500");
    const double ratio = median(ours) / median(ref);
    std::printf("list_agents over 500 user agents and 50 plugins x 20, %d runs\n", runs);
    std::printf("  ours (through the WebSocket): median %.1f ms\n", median(ours));
    std::printf("  find -name '*.md' -exec cat:  median %.1f ms\n", median(ref));
    std::printf("  ratio ours/find %.2f (target <= 2.0): %s\n", ratio, ratio <= 2.0 ? "met" : "NOT MET");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "agents_bench: %s (program log: %s)\n", e.what(), (root / "program.stderr").c_str());
    exit_code = 1;
  }
  tw::bench::stop_program(prog);
  if (exit_code == 0) fs::remove_all(root);
  return exit_code;
}
