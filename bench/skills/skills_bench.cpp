// list_skills of Claude Code with 1,000 skills: 600 in ~/.claude/skills, 200 in the open
// workspace's .claude/skills and 10 cached plugins of 20 skills each, through the running
// program's WebSocket as the skills page calls it (walk, read every SKILL.md, the three
// settings files, the deny switches and plugin scopes), against
// `find <~/.claude> <workspace/.claude> -name '*.md' -exec cat {} +` reading the same files,
// timed in the same run. Target: ours within 2x (median ratio ours/find at most 2.0).
//
//   skills_bench [--program=PATH] [--runs=N]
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

void write_skill(const fs::path& folder, const std::string& name) {
  fs::create_directories(folder);
  std::ofstream(folder / "SKILL.md") << "---\nname: " << name << "\ndescription: Use when the user asks about " << name
                                     << "\n---\n\n" << std::string(1500, 's') << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  const std::string program = tw::bench::flag(argc, argv, "program", TW_BENCH_PROGRAM);
  const int runs = std::max(3, std::atoi(tw::bench::flag(argc, argv, "runs", "9").c_str()));

  tw::bench::BenchHome root("skills");

  const fs::path claude = root / "home" / ".claude";
  const fs::path project = root / "project";
  for (int i = 0; i < 600; ++i) write_skill(claude / "skills" / ("skill-" + std::to_string(i)), "skill-" + std::to_string(i));
  for (int i = 0; i < 200; ++i) write_skill(project / ".claude" / "skills" / ("ws-" + std::to_string(i)), "ws-" + std::to_string(i));
  for (int p = 0; p < 10; ++p) {
    const fs::path version = claude / "plugins" / "cache" / "market" / ("plugin-" + std::to_string(p)) / "1.0.0";
    for (int s = 0; s < 20; ++s) write_skill(version / "skills" / ("s" + std::to_string(s)), "s" + std::to_string(s));
  }
  std::ofstream(claude / "settings.json") << R"j({"permissions":{"deny":["Skill(skill-7)","Skill(plugin-3:s1)"]}})j";
  std::ofstream(project / ".claude" / "settings.local.json") << R"j({"permissions":{"deny":["Skill(ws-3)"]},"enabledPlugins":{"plugin-2@market":true}})j";

  return tw::bench::run_against_program("skills_bench", program, root, [&](const tw::bench::Running&,
                                                                          tw::bench::WsClient& ws) {
    Json ws_row = ws.call("open_workspace", {{"path", project.string()}});
    if (!ws_row.contains("id")) throw std::runtime_error("open_workspace answered " + ws_row.dump());
    const Json args = {{"workspaceId", ws_row["id"]}, {"cli", "claude"}};
    std::vector<double> ours, ref;
    size_t listed = 0;
    for (int i = 0; i < runs; ++i) {
      double r = tw::bench::find_cat_markdown_ms({claude, project / ".claude"});
      if (r < 0) throw std::runtime_error("find failed");
      ref.push_back(r);
      auto start = Steady::now();
      Json list = ws.call("list_skills", args);
      ours.push_back(std::chrono::duration<double, std::milli>(Steady::now() - start).count());
      listed = list.size();
    }
    if (listed != 1000) throw std::runtime_error("listed " + std::to_string(listed) + " skills, expected 1000");
    const double ratio = tw::bench::median(ours) / tw::bench::median(ref);
    std::printf("list_skills over 600 user, 200 workspace and 10 plugins x 20 skills, %d runs\n", runs);
    std::printf("  ours (through the WebSocket): median %.1f ms\n", tw::bench::median(ours));
    std::printf("  find -name '*.md' -exec cat:  median %.1f ms\n", tw::bench::median(ref));
    std::printf("  ratio ours/find %.2f (target <= 2.0): %s\n", ratio, ratio <= 2.0 ? "met" : "NOT MET");
  });
}
