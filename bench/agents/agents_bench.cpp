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

void write_agent(const fs::path& file, const std::string& name) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "---\nname: " << name << "\ndescription: Reviews code for " << name
                      << "\ntools: Read, Grep, Glob\nmodel: sonnet\ncolor: blue\n---\n\n"
                      << std::string(1500, 'p') << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  const std::string program = tw::bench::flag(argc, argv, "program", TW_BENCH_PROGRAM);
  const int runs = std::max(3, std::atoi(tw::bench::flag(argc, argv, "runs", "9").c_str()));

  tw::bench::BenchHome root("agents");
  const fs::path claude = root / "home" / ".claude";
  for (int i = 0; i < 500; ++i) write_agent(claude / "agents" / ("agent-" + std::to_string(i) + ".md"), "agent-" + std::to_string(i));
  for (int p = 0; p < 50; ++p) {
    const fs::path version = claude / "plugins" / "cache" / "market" / ("plugin-" + std::to_string(p)) / "1.0.0";
    for (int a = 0; a < 20; ++a) write_agent(version / "agents" / ("a" + std::to_string(a) + ".md"), "p" + std::to_string(p) + "-a" + std::to_string(a));
  }
  std::ofstream(claude / "settings.json") << R"j({"permissions":{"deny":["Agent(agent-7)","Agent(plugin-3:p3-a1)"]}})j";

  return tw::bench::run_against_program("agents_bench", program, root, [&](const tw::bench::Running&,
                                                                          tw::bench::WsClient& ws) {
    std::vector<double> ours, ref;
    size_t listed = 0;
    for (int i = 0; i < runs; ++i) {
      double r = tw::bench::find_cat_markdown_ms({claude});
      if (r < 0) throw std::runtime_error("find failed");
      ref.push_back(r);
      auto start = Steady::now();
      Json list = ws.call("list_agents", {{"workspaceId", nullptr}, {"cli", "claude"}});
      ours.push_back(std::chrono::duration<double, std::milli>(Steady::now() - start).count());
      listed = list.size();
    }
    if (listed != 1500) throw std::runtime_error("listed " + std::to_string(listed) + " agents, expected 1500");
    const double ratio = tw::bench::median(ours) / tw::bench::median(ref);
    std::printf("list_agents over 500 user agents and 50 plugins x 20, %d runs\n", runs);
    std::printf("  ours (through the WebSocket): median %.1f ms\n", tw::bench::median(ours));
    std::printf("  find -name '*.md' -exec cat:  median %.1f ms\n", tw::bench::median(ref));
    std::printf("  ratio ours/find %.2f (target <= 2.0): %s\n", ratio, ratio <= 2.0 ? "met" : "NOT MET");
  });
}
