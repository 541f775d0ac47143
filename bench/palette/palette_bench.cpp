// The Claude Code slash-command palette (every section, plugin discovery and the deny
// filter) of a home with 50 installed and enabled plugins of 20 skills and 5 commands each,
// 40 user commands and 20 user skills, against `find <home>/.claude -name '*.md'` on the
// same home; target within 2x. Each iteration runs find first, then ours; the printed
// ratio is ours/find.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "agent_config/palette/palette.h"
#include "drivers/claude/palette_family.h"
#include "common/versus.h"
#include "platform/folders.h"

namespace fs = std::filesystem;

namespace {

constexpr int kPlugins = 50;
constexpr int kSkillsPerPlugin = 20;
constexpr int kCommandsPerPlugin = 5;
constexpr double kTarget = 2.0;

fs::path g_home;

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

std::string front(const std::string& description) {
  return "---\nname: x\ndescription: " + description + "\n---\n\n" + std::string(600, 'b') + "\n";
}

fs::path make_home(const fs::path& root) {
  const fs::path claude = root / ".claude";
  std::string enabled, installed;
  for (int p = 0; p < kPlugins; ++p) {
    const std::string name = "plugin" + std::to_string(p);
    const fs::path version = claude / "plugins" / "cache" / "market" / name / "1.0.0";
    for (int s = 0; s < kSkillsPerPlugin; ++s) {
      write(version / "skills" / ("skill" + std::to_string(s)) / "SKILL.md", front("skill " + std::to_string(s)));
    }
    for (int c = 0; c < kCommandsPerPlugin; ++c) {
      write(version / "commands" / ("cmd" + std::to_string(c) + ".md"), front("command"));
    }
    write(version / ".claude-plugin" / "plugin.json", R"({"name":")" + name + R"(","skills":["./skills"]})");
    // An older version folder that the version choice passes over.
    write(claude / "plugins" / "cache" / "market" / name / "0.9.0" / "commands" / "old.md", front("old"));
    enabled += std::string(p ? "," : "") + "\"" + name + "@market\":true";
    installed += std::string(p ? "," : "") + "\"" + name + "@market\":[{}]";
  }
  for (int c = 0; c < 40; ++c) write(claude / "commands" / ("c" + std::to_string(c % 4)) / ("u" + std::to_string(c) + ".md"), front("user"));
  for (int s = 0; s < 20; ++s) write(claude / "skills" / ("us" + std::to_string(s)) / "SKILL.md", front("user skill"));
  write(claude / "settings.json",
        "{\"enabledPlugins\":{" + enabled + "},\"permissions\":{\"deny\":[\"Skill(us3)\"]}}");
  write(claude / "plugins" / "installed_plugins.json", "{\"version\":2,\"plugins\":{" + installed + "}}");
  return root;
}

double time_find(const fs::path& home) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::string dir = (home / ".claude").string();
  char* argv[] = {const_cast<char*>("find"), dir.data(), const_cast<char*>("-name"), const_cast<char*>("*.md"),
                  nullptr};
  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "find", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_ClaudePaletteVsFind(benchmark::State& state) {
  tw::palette::PaletteSources sources;
  sources.home_dir = []() -> std::optional<fs::path> { return g_home; };
  sources.families[tw::store::CliKind::kClaude] = tw::claude::make_palette(tw::palette::ClaudeFamily::kClaude);
  size_t entries = 0;
  auto t = tw::bench::time_versus(
      state, "find did not run", [] { return time_find(g_home); },
      [&] {
        auto list = tw::palette::collect_palette_commands(sources, std::nullopt, tw::store::CliKind::kClaude);
        entries = list.size();
        benchmark::DoNotOptimize(list);
      });
  if (!t) return;
  const double ratio = t->ours / t->reference;
  state.counters["find_ms"] = 1000 * t->reference / static_cast<double>(state.iterations());
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["ratio"] = ratio;
  std::fprintf(stderr, "claude palette (%zu entries) / find -name '*.md' = %.2f (target <= %.1f: %s)\n", entries,
               ratio, kTarget, ratio <= kTarget ? "met" : "NOT met");
}
BENCHMARK(BM_ClaudePaletteVsFind)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(30);

}  // namespace

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/tw-palette-bench-XXXXXX";
  const char* root = ::mkdtemp(tmpl);
  if (!root) return 1;
  g_home = make_home(root);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
