// Unpacking a 100 MB plugin archive (gzip-compressed tar, as a code host serves a
// repository; 400 files of incompressible bytes in nested folders) with our checked
// extraction against `bsdtar -xf` of the same file into a fresh folder; target within
// 1.5x. Each iteration runs bsdtar first, then ours; the printed ratio is ours/bsdtar.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/versus.h"
#include "drivers/kimi/kimi.h"

namespace fs = std::filesystem;

namespace {

constexpr int kFiles = 400;
constexpr size_t kFileBytes = 256 << 10;
constexpr double kTarget = 1.5;

fs::path g_root;

int run(std::vector<std::string> args, const fs::path& dir) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

fs::path make_archive(const fs::path& root) {
  std::mt19937_64 rng(42);
  std::string bytes(kFileBytes, '\0');
  for (int f = 0; f < kFiles; ++f) {
    for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
      uint64_t v = rng();
      std::memcpy(bytes.data() + i, &v, 8);
    }
    fs::path p = root / "src" / "plugin-main" / ("d" + std::to_string(f % 20)) / ("f" + std::to_string(f) + ".bin");
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }
  std::ofstream(root / "src" / "plugin-main" / "kimi.plugin.json") << R"({"name":"big","version":"1"})";
  fs::path archive = root / "archive.tar.gz";
  if (run({"tar", "-czf", archive.string(), "plugin-main"}, root / "src") != 0) return {};
  fs::remove_all(root / "src");
  return archive;
}

void fresh(const fs::path& dir) {
  fs::remove_all(dir);
  fs::create_directories(dir);
}

void BM_PluginExtractVsBsdtar(benchmark::State& state) {
  const fs::path archive = g_root / "archive.tar.gz";
  const fs::path theirs = g_root / "bsdtar-out";
  const fs::path ours = g_root / "our-out";
  auto t = tw::bench::time_versus(
      state, "bsdtar did not run",
      [&] {
        fresh(theirs);
        fresh(ours);
        auto start = std::chrono::steady_clock::now();
        if (run({"bsdtar", "-xf", archive.string()}, theirs) != 0) return -1.0;
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      },
      [&] { tw::kimi::extract_plugin_tar_gz(archive, ours); });
  if (!t) return;
  const double ratio = t->ours / t->reference;
  state.counters["archive_mb"] = static_cast<double>(fs::file_size(archive)) / 1e6;
  state.counters["bsdtar_ms"] = 1000 * t->reference / static_cast<double>(state.iterations());
  state.counters["ratio"] = ratio;
  std::fprintf(stderr, "extract_plugin_tar_gz (%.0f MB) / bsdtar -xf = %.2f (target <= %.1f: %s)\n",
               static_cast<double>(fs::file_size(archive)) / 1e6, ratio, kTarget, ratio <= kTarget ? "met" : "NOT met");
  fs::remove_all(theirs);
  fs::remove_all(ours);
}
BENCHMARK(BM_PluginExtractVsBsdtar)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/tw-kimi-extract-bench-XXXXXX";
  const char* root = ::mkdtemp(tmpl);
  if (!root) return 1;
  g_root = root;
  int rc = 0;
  if (make_archive(g_root).empty()) {
    std::fprintf(stderr, "tar could not build the archive\n");
    rc = 1;
  } else {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
  }
  std::error_code ec;
  fs::remove_all(g_root, ec);  // the archive and both outputs: about 300 MB of scratch
  return rc;
}
