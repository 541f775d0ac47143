// set_mcp_server_enabled of a Claude Code server in a 10 MB ~/.claude.json, through the
// running program's WebSocket as the settings page calls it (read, parse, change, write
// to a temporary sibling, flush, check the file is unchanged, rename), against
// `jq --arg k KEY '.projects[$k].disabledMcpServers += ["x"]'` writing a copy of the same
// file to a temporary sibling renamed over it, timed in the same run. Target: ours no
// slower (median ratio ours/jq at most 1.0).
//
//   mcp_bench [--program=PATH] [--mb=N] [--runs=N]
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

#include "common/measure.h"
#include "common/program.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Steady = std::chrono::steady_clock;

using tw::bench::flag;
using tw::bench::median;

// A .claude.json of about `bytes`: many projects with the members Claude Code keeps.
Json make_claude_json(size_t bytes, const std::string& key) {
  Json doc = {{"numStartups", 120}, {"mcpServers", {{"srv", {{"type", "stdio"}, {"command", "npx"}, {"args", {"-y", "pkg"}}}}}}};
  Json& projects = doc["projects"];
  projects[key] = {{"allowedTools", Json::array()}, {"mcpServers", Json::object()}};
  const std::string filler(200, 'x');
  size_t size = 0;
  for (int i = 0; size < bytes; ++i) {
    Json p = {{"allowedTools", {"Bash(git status)", "Edit"}},
              {"history", Json::array()},
              {"lastCost", 0.25 * i},
              {"hasTrustDialogAccepted", true}};
    for (int h = 0; h < 10; ++h) p["history"].push_back({{"display", filler + std::to_string(h)}, {"pastedContents", Json::object()}});
    size += p.dump(2).size() + 40;
    projects["/home/u/work/project-" + std::to_string(i)] = std::move(p);
  }
  return doc;
}

// jq's edit of `file` written to a sibling and renamed over it; its wall time in ms, or -1.
double jq_edit(const fs::path& file, const std::string& key, int n) {
  const fs::path tmp = file.string() + ".jq-tmp";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const std::string name = "x" + std::to_string(n);
  const std::string filter = ".projects[$k].disabledMcpServers += [\"" + name + "\"]";
  std::vector<std::string> args = {"jq", "--arg", "k", key, filter, file.string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto start = Steady::now();
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "jq", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  std::error_code ec;
  fs::rename(tmp, file, ec);
  if (ec) return -1;
  return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string program = flag(argc, argv, "program", TW_BENCH_PROGRAM);
  const size_t mb = static_cast<size_t>(std::max(1, std::atoi(flag(argc, argv, "mb", "10").c_str())));
  const int runs = std::max(3, std::atoi(flag(argc, argv, "runs", "9").c_str()));

  tw::bench::BenchHome root("mcp");
  const fs::path project = root / "project";
  const fs::path ours_file = root / "home" / ".claude.json";
  const fs::path jq_file = root / "jq-copy.json";
  {
    const std::string text = make_claude_json(mb * 1000 * 1000, project.string()).dump(2);
    std::ofstream(ours_file, std::ios::binary) << text;
    std::ofstream(jq_file, std::ios::binary) << text;
  }

  return tw::bench::run_against_program("mcp_bench", program, root, [&](const tw::bench::Running&,
                                                                       tw::bench::WsClient& ws) {
    const int64_t ws_id = ws.call("open_workspace", {{"path", project.string()}})["id"];
    std::vector<double> ours, ref;
    for (int i = 0; i < runs; ++i) {
      double r = jq_edit(jq_file, project.string(), i);
      if (r < 0) throw std::runtime_error("jq failed (is it installed?)");
      ref.push_back(r);
      auto start = Steady::now();
      ws.call("set_mcp_server_enabled",
              {{"workspaceId", ws_id}, {"scope", "user"}, {"name", "srv"}, {"enabled", i % 2 == 1}, {"cli", "claude"}});
      ours.push_back(std::chrono::duration<double, std::milli>(Steady::now() - start).count());
    }
    const double size_mb = static_cast<double>(fs::file_size(ours_file)) / 1e6;
    const double ratio = median(ours) / median(ref);
    std::printf("set_mcp_server_enabled on a %.1f MB .claude.json, %d runs\n", size_mb, runs);
    std::printf("  ours (through the WebSocket): median %.1f ms\n", median(ours));
    std::printf("  jq edit + write + rename:     median %.1f ms\n", median(ref));
    std::printf("  ratio ours/jq %.2f (target <= 1.0): %s\n", ratio, ratio <= 1.0 ? "met" : "NOT MET");
  });
}
