// Deep search against ripgrep on the same session files in the same run:
// 1,000 Claude Code transcripts of about 1 MB each (TW_DEEP_BENCH_MB sets the total, default
// 1024) in a temporary HOME; 10 of them mention the searched words.
// - a fixed string ("zephyrine") against `rg -l -i -F zephyrine <projects>`;
// - a two-term query ("zephyrine quillfeather") against `rg -l -i -F -e zephyrine -e quillfeather`.
// Target: within 1.5x. Each iteration runs the reference first, then ours.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "common/versus.h"
#include "drivers/claude/claude.h"
#include "features/deep_search/deep_search.h"
#include "session/session.h"

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

double time_rg(std::vector<std::string> args) { return tw::bench::time_to_devnull(std::move(args), 1); }

constexpr int kSessions = 1000;
constexpr double kTarget = 1.5;
fs::path g_projects;
tw::deep_search::SearchInput g_input;


std::string line(const std::string& type, int n, const std::string& text) {
  Json msg = type == "user" ? Json{{"role", "user"}, {"content", text}}
                            : Json{{"role", "assistant"}, {"content", Json::array({{{"type", "text"}, {"text", text}}})}};
  return Json{{"type", type}, {"uuid", type + std::to_string(n)}, {"timestamp", "2026-01-01T00:00:00Z"}, {"message", msg}}.dump() + "\n";
}

void make_sessions(const fs::path& ws, size_t total_mb) {
  const size_t per_session = total_mb * (1u << 20) / kSessions;
  static const char* words[] = {"refactor", "the", "parser", "so", "that", "tokens", "are", "read", "once", "and",
                                "errors", "carry", "their", "line", "numbers", "请", "修复", "构建", "脚本", "thanks"};
  for (int s = 0; s < kSessions; ++s) {
    char sid[64];
    std::snprintf(sid, sizeof sid, "00000000-0000-4000-8000-%012d", s);
    fs::path file = tw::session::claude_session_transcript_path(false, ws.string(), sid);
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    size_t written = 0;
    unsigned seed = static_cast<unsigned>(s) * 2654435761u;
    for (int n = 0; written < per_session; ++n) {
      std::string text;
      for (int w = 0; w < 60; ++w) {
        seed = seed * 1103515245u + 12345u;
        text += words[(seed >> 16) % 20];
        text += ' ';
      }
      if (s % 100 == 7 && n == 40) text += "Zephyrine meets quillfeather here";
      std::string l = line(n % 2 == 0 ? "user" : "assistant", n, text);
      out << l;
      written += l.size();
    }
    tw::store::Task t;
    t.id = s + 1;
    t.workspace_id = 1;
    t.title = "session " + std::to_string(s);
    t.cli_kind = tw::store::CliKind::kClaude;
    t.claude_session_id = sid;
    t.last_activity_at = "2026-01-01T00:00:00Z";
    g_input.tasks.push_back(t);
  }
  g_input.workspaces.push_back(tw::store::Workspace{1, "ws", ws.string(), false});
  auto transcripts = tw::claude::ClaudeAgent().session_files();
  g_input.session_files = [transcripts](tw::store::CliKind) { return transcripts; };
}

void versus(benchmark::State& state, const std::string& query, std::vector<std::string> rg, const char* what) {
  g_input.query = query;
  g_input.terms = tw::deep_search::split_terms(query);
  size_t hits = 0;
  auto t = tw::bench::time_versus(
      state, "rg did not run", [&] { return time_rg(rg); },
      [&] { hits = Json::parse(tw::deep_search::deep_search_candidates(g_input))["hits"].size(); });
  if (!t) return;
  const double ratio = t->ours / t->reference;
  state.counters["rg_ms"] = 1000 * t->reference / static_cast<double>(state.iterations());
  state.counters["hits"] = static_cast<double>(hits);
  state.counters["ratio"] = ratio;
  std::fprintf(stderr, "deep_search %s / rg -l = %.2f (%zu hits; target <= %.1f: %s)\n", what, ratio, hits, kTarget,
               ratio <= kTarget ? "met" : "NOT met");
}

void BM_FixedString(benchmark::State& state) {
  versus(state, "zephyrine", {"rg", "-l", "-i", "-F", "zephyrine", g_projects.string()}, "fixed string");
}
void BM_TwoTerms(benchmark::State& state) {
  versus(state, "zephyrine quillfeather",
         {"rg", "-l", "-i", "-F", "-e", "zephyrine", "-e", "quillfeather", g_projects.string()}, "two terms");
}
BENCHMARK(BM_FixedString)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);
BENCHMARK(BM_TwoTerms)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  size_t mb = 1024;
  if (const char* v = std::getenv("TW_DEEP_BENCH_MB")) mb = std::strtoul(v, nullptr, 10);
  char tmpl[] = "/tmp/tw_deep_bench_XXXXXX";
  const fs::path tmp = ::mkdtemp(tmpl);
  struct statvfs vfs;
  if (::statvfs(tmp.c_str(), &vfs) == 0 && vfs.f_bavail * vfs.f_frsize < (mb + 1024) * (1ull << 20)) {
    std::fprintf(stderr, "not enough free disk for %zu MB of sessions; set TW_DEEP_BENCH_MB lower\n", mb);
    fs::remove_all(tmp);
    return 1;
  }
  ::setenv("HOME", (tmp / "home").c_str(), 1);
  fs::path ws = tmp / "ws";
  fs::create_directories(ws);
  make_sessions(ws, mb);
  g_projects = tmp / "home/.claude/projects";
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(tmp, ec);
  return 0;
}
