// list_kimi_skills over a home of 10,000 skill folders (100 groups of 100 in the user's
// .kimi-code/skills root, each SKILL.md with front matter) against
// `find <home>/.kimi-code/skills -name SKILL.md` on the same tree; target within 2x. Each
// iteration runs find first, then ours; the printed ratio is ours/find.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/versus.h"
#include "drivers/kimi/kimi.h"

namespace fs = std::filesystem;

namespace {

constexpr int kGroups = 100;
constexpr int kPerGroup = 100;
constexpr double kTarget = 2.0;

fs::path g_home;

void make_home(const fs::path& home) {
  for (int g = 0; g < kGroups; ++g) {
    for (int s = 0; s < kPerGroup; ++s) {
      fs::path dir = home / ".kimi-code" / "skills" / ("group" + std::to_string(g)) / ("skill" + std::to_string(g * kPerGroup + s));
      fs::create_directories(dir);
      std::ofstream(dir / "SKILL.md") << "---\nname: skill" << g * kPerGroup + s << "\ndescription: does thing " << s
                                      << "\n---\n\n" << std::string(400, 'b') << "\n";
    }
  }
}

double time_find(const fs::path& home) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::string dir = (home / ".kimi-code" / "skills").string();
  char* argv[] = {const_cast<char*>("find"), dir.data(), const_cast<char*>("-name"), const_cast<char*>("SKILL.md"),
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

void BM_KimiSkillsVsFind(benchmark::State& state) {
  size_t found = 0;
  auto t = tw::bench::time_versus(
      state, "find did not run", [] { return time_find(g_home); },
      [&] {
        auto list = tw::kimi::list_kimi_skills(std::nullopt);
        found = list.size();
        benchmark::DoNotOptimize(list);
      });
  if (!t) return;
  const double ratio = t->ours / t->reference;
  state.counters["find_ms"] = 1000 * t->reference / static_cast<double>(state.iterations());
  state.counters["skills"] = static_cast<double>(found);
  state.counters["ratio"] = ratio;
  std::fprintf(stderr, "list_kimi_skills (%zu skills) / find -name SKILL.md = %.2f (target <= %.1f: %s)\n", found, ratio,
               kTarget, ratio <= kTarget ? "met" : "NOT met");
}
BENCHMARK(BM_KimiSkillsVsFind)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/tw-kimi-skills-bench-XXXXXX";
  const char* root = ::mkdtemp(tmpl);
  if (!root) return 1;
  g_home = root;
  make_home(g_home);
  ::setenv("HOME", root, 1);
  ::setenv("KIMI_CODE_HOME", (g_home / ".kimi-code").c_str(), 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(g_home, ec);
  return 0;
}
