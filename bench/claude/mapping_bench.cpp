// Maps a ~100 MB stream of Claude Code stream-JSON output lines to display events and
// compares the time with `jq -c . FILE >/dev/null` on the same file, in the same run.
//
//   claude_mapping_bench [--size-mb=N] [--turn=FILE]
//
// The stream repeats a turn recorded from the real CLI (turn.jsonl: deltas, assistant
// messages, a tool call with its permission prompt, the tool result, the result line),
// with larger tool results mixed in so that line sizes vary as in a working session.
// Target: speedup (jq time / mapping time) above 1.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "claude/claude.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::vector<std::string> read_lines(const fs::path& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

std::string big_tool_result(std::mt19937& rng, size_t n) {
  static const char* kWords[] = {"int ", "return ", "value", " = ", "foo", "(bar)", ";\n", "  ", "// ", "中文", "\"q\""};
  std::string text;
  while (text.size() < n) text += kWords[rng() % 11];
  nlohmann::json line = {
      {"type", "user"},
      {"message", {{"role", "user"}, {"content", {{{"type", "tool_result"}, {"tool_use_id", "toolu_" + std::to_string(rng())}, {"content", text}}}}}},
      {"parent_tool_use_id", nullptr},
      {"session_id", "bb3e4049-4071-4298-af7a-8aa33dea32c5"}};
  return line.dump();
}

}  // namespace

int main(int argc, char** argv) {
  size_t size_mb = 100;
  fs::path turn = TW_BENCH_TURN;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--size-mb=", 0) == 0) size_mb = std::stoul(a.substr(10));
    if (a.rfind("--turn=", 0) == 0) turn = a.substr(7);
  }
  auto recorded = read_lines(turn);
  if (recorded.empty()) {
    std::cerr << "no lines in " << turn << "\n";
    return 1;
  }

  // Build the stream in memory and on disk (jq reads the file).
  std::mt19937 rng(42);
  std::vector<std::string> lines;
  size_t bytes = 0;
  const size_t target = size_mb << 20;
  while (bytes < target) {
    for (const auto& l : recorded) {
      lines.push_back(l);
      bytes += l.size() + 1;
    }
    lines.push_back(big_tool_result(rng, 2000 + rng() % 30000));
    bytes += lines.back().size() + 1;
  }
  fs::path file = fs::temp_directory_path() / ("tw-claude-bench-" + std::to_string(::getpid()) + ".jsonl");
  {
    std::ofstream out(file, std::ios::binary);
    for (const auto& l : lines) out << l << '\n';
  }

  // Mapping: every line to its display event, as the reader loop does.
  size_t unknown = 0;
  auto t0 = Clock::now();
  for (const auto& l : lines) {
    auto event = tw::claude::claude_line_to_events(l);
    unknown += std::holds_alternative<tw::session::ev::Unknown>(event);
  }
  double map_s = std::chrono::duration<double>(Clock::now() - t0).count();

  std::string cmd = "jq -c . '" + file.string() + "' >/dev/null";
  auto t1 = Clock::now();
  int rc = std::system(cmd.c_str());
  double jq_s = std::chrono::duration<double>(Clock::now() - t1).count();
  fs::remove(file);
  if (rc != 0) {
    std::cerr << "jq failed (" << rc << ")\n";
    return 1;
  }

  double mb = static_cast<double>(bytes) / (1 << 20);
  std::printf("lines=%zu size_mb=%.1f unknown=%zu\n", lines.size(), mb, unknown);
  std::printf("mapping_s=%.3f (%.0f MB/s)  jq_s=%.3f (%.0f MB/s)\n", map_s, mb / map_s, jq_s, mb / jq_s);
  std::printf("speedup=%.2f (jq time / mapping time; target > 1)\n", jq_s / map_s);
  return 0;
}
