// The memory of reading outside session files, measured through the running program's
// WebSocket, the way the window asks:
//   - list_importable_sessions over a workspace whose Claude Code project folder holds one
//     large transcript (default 200 MB) and a few small ones: without search words, and
//     with words whose only hit is near the end of the large one (so the whole file is
//     searched). Target: the program's peak grows by a bounded amount whatever the file's
//     size (here under 64 MB), and the search takes at most 2x `rg -i -F -c` over the same
//     file, timed in turn with it. The same again over a project whose large transcript is
//     one entry on one line (a pasted file);
//   - load_history of a large transcript (default 1,000 MB), imported as a task through
//     import_sessions: the program's peak growth against the answer's size (target under
//     2x the answer); with --codex-history-mb, the same of a Codex rollout.
// The peak is the process's VmHWM, set back to its RSS (clear_refs 5) before each call.
//
//   import_sessions_bench [--program=PATH] [--search-mb=N] [--history-mb=N] [--codex-history-mb=N]
//                         [--runs=N]
//
// Exits 0 once measured (targets are reported, not enforced); 1 when something could not
// be set up or a call failed.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../common/measure.h"
#include "../common/program.h"
#include "../common/tools.h"
#include "../common/transcript.h"
#include "drivers/claude/claude.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Steady = std::chrono::steady_clock;
using tw::bench::flag;
using tw::bench::median;
using tw::bench::ms_since;

constexpr char kLarge[] = "5d0c2a3e-7b1f-4c2d-9e8a-0a1b2c3d4e5f";
constexpr char kHistory[] = "8e1d3b4f-8c2a-4d3e-af9b-1b2c3d4e5f60";
constexpr char kThread[] = "019a0000-beef-7000-8000-00000000c0de";
constexpr char kNeedle[] = "Zanzibar-Quokka";

long status_kb(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  }
  return 0;
}

// Sets the process's peak back to its present RSS, so the next VmHWM is one call's peak.
void reset_peak(pid_t pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
  if (!out) throw std::runtime_error("cannot reset the peak through /proc/PID/clear_refs");
}

// What one call grew the program's memory by at its peak, in MB, and how long it took.
struct Measured {
  double ms = 0;
  double peak_mb = 0;
  std::string answer;
};

Measured measure(tw::bench::WsClient& ws, pid_t pid, const std::string& cmd, const Json& args) {
  // Whatever an earlier call left settles first.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  reset_peak(pid);
  const long before = status_kb(pid, "VmRSS");
  auto t0 = Steady::now();
  Measured m;
  m.answer = ws.call_raw(cmd, args);
  m.ms = ms_since(t0);
  m.peak_mb = static_cast<double>(status_kb(pid, "VmHWM") - before) / 1024.0;
  if (m.answer.find("\"ok\":") == std::string::npos) throw std::runtime_error(cmd + " answered " + m.answer.substr(0, 300));
  return m;
}

double tool_ms(const std::vector<std::string>& args) {
  // rg exits 1 when nothing matched, which is an answer too.
  const double s = tw::bench::time_to_devnull(args, 1);
  return s < 0 ? -1 : s * 1000.0;
}

fs::path transcript_of(const fs::path& project, const std::string& id) {
  return tw::session::claude_session_files(false, project.string(), id).transcript;
}

void write_small(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary);
  out << Json{{"type", "user"}, {"message", {{"role", "user"}, {"content", text}}}}.dump() << "\n";
}

// One Claude Code project folder searched: the large transcript in it and its label.
struct Project {
  std::string label;
  fs::path folder;
  fs::path large;
};

// Listing, search and rg take turns in each run, so that all three meet the same load.
void search(tw::bench::WsClient& ws, pid_t pid, int64_t workspace, const Project& p, int runs) {
  const double file_mb = static_cast<double>(fs::file_size(p.large)) / 1e6;
  std::vector<double> plain_ms, plain_peak, hit_ms, hit_peak, rg_ms;
  size_t listed = 0;
  std::string snippet;
  for (int r = 0; r < runs; ++r) {
    Measured all = measure(ws, pid, "list_importable_sessions", {{"workspaceId", workspace}, {"cliKind", "claude"}, {"query", ""}});
    plain_ms.push_back(all.ms);
    plain_peak.push_back(all.peak_mb);
    listed = Json::parse(all.answer)["ok"].size();
    std::string words = std::string("quokka ") + kNeedle;
    Measured hit = measure(ws, pid, "list_importable_sessions", {{"workspaceId", workspace}, {"cliKind", "claude"}, {"query", words}});
    hit_ms.push_back(hit.ms);
    hit_peak.push_back(hit.peak_mb);
    Json found = Json::parse(hit.answer)["ok"];
    if (found.size() != 1 || found[0]["session_id"] != kLarge) throw std::runtime_error("the search found " + found.dump().substr(0, 300));
    snippet = found[0]["snippet"].is_string() ? found[0]["snippet"].get<std::string>() : "(none)";
    double rg = tool_ms({"rg", "-i", "-F", "-c", kNeedle, p.large.string()});
    if (rg < 0) throw std::runtime_error("rg did not run");
    rg_ms.push_back(rg);
  }
  const double x = median(hit_ms) / median(rg_ms);
  std::printf("list_importable_sessions, Claude Code project with %s (%.1f MB) and %zu sessions, median of %d, load %s\n",
              p.label.c_str(), file_mb, listed, runs, tw::bench::load_average().c_str());
  std::printf("  no search words:   %8.1f ms, peak +%.1f MB (target < 64): %s\n", median(plain_ms), median(plain_peak),
              median(plain_peak) < 64 ? "met" : "NOT MET");
  std::printf("  two search words:  %8.1f ms, peak +%.1f MB (target < 64): %s\n", median(hit_ms), median(hit_peak),
              median(hit_peak) < 64 ? "met" : "NOT MET");
  std::printf("  rg -i -F -c FILE:  %8.1f ms; search %.2fx rg (target <= 2): %s\n", median(rg_ms), x, x <= 2 ? "met" : "NOT MET");
  std::printf("  snippet: %.120s\n", snippet.c_str());
}

// A transcript whose first prompt is one pasted file of about `bytes`, the needle at its
// end: a session of one large entry, one line.
void generate_one_entry(const fs::path& file, size_t bytes) {
  std::mt19937 rng(7);
  std::ofstream out(file, std::ios::binary);
  out << R"({"parentUuid":null,"isSidechain":false,"type":"user","message":{"role":"user","content":")";
  // Written a block at a time, each quoted as JSON without its quotes.
  for (size_t written = 0; written < bytes;) {
    std::string quoted = tw::bench::json_quoted(tw::bench::ascii_block(rng, 1 << 20));
    out.write(quoted.data() + 1, static_cast<std::streamsize>(quoted.size() - 2));
    written += quoted.size() - 2;
  }
  out << " " << kNeedle << R"("},"uuid":"u-1"})" << "\n";
  out << Json{{"type", "assistant"}, {"message", {{"role", "assistant"}, {"content", {{{"type", "text"}, {"text", "Read it."}}}}}}}
             .dump()
      << "\n";
}

// A Codex rollout of about `bytes` shaped like a working session: prompts, reasoning,
// shell calls with long outputs, messages and token counts.
void generate_rollout(const fs::path& file, const std::string& thread, const fs::path& cwd, size_t bytes) {
  std::mt19937 rng(5);
  std::ofstream out(file, std::ios::binary);
  auto line = [&](const char* type, const Json& payload) {
    out << Json{{"timestamp", "2025-03-01T10:11:12.345Z"}, {"type", type}, {"payload", payload}}.dump() << "\n";
  };
  line("session_meta", {{"id", thread}, {"cwd", cwd.string()}, {"cli_version", "0.177.3"}});
  size_t call = 0;
  while (static_cast<size_t>(out.tellp()) < bytes) {
    line("event_msg", {{"type", "task_started"}});
    line("response_item", {{"type", "message"}, {"role", "user"},
                           {"content", {{{"type", "input_text"}, {"text", "Fix the bug " + tw::bench::ascii_block(rng, 200)}}}}});
    for (int step = 0; step < 4; ++step) {
      std::string id = "call_" + std::to_string(call++);
      line("response_item", {{"type", "reasoning"}, {"summary", {{{"type", "summary_text"}, {"text", tw::bench::ascii_block(rng, 300)}}}}});
      line("response_item", {{"type", "function_call"}, {"call_id", id}, {"name", "shell_command"},
                             {"arguments", Json{{"command", "sed -n '1,200p' src/lib.rs"}}.dump()}});
      line("response_item", {{"type", "function_call_output"}, {"call_id", id},
                             {"output", "Exit code: 0\nOutput:\n" + tw::bench::ascii_block(rng, 2000 + rng() % 6000)}});
    }
    line("response_item", {{"type", "message"}, {"role", "assistant"},
                           {"content", {{{"type", "output_text"}, {"text", tw::bench::ascii_block(rng, 200)}}}}});
    line("event_msg", {{"type", "token_count"}, {"info", {{"last_token_usage", {{"input_tokens", 1200}, {"output_tokens", 300}}}}}});
    line("event_msg", {{"type", "task_complete"}});
  }
}

void history(tw::bench::WsClient& ws, pid_t pid, int64_t task, const fs::path& transcript, int runs) {
  const double file_mb = static_cast<double>(fs::file_size(transcript)) / 1e6;
  std::vector<double> ms, peak;
  double answer_mb = 0;
  for (int r = 0; r < runs; ++r) {
    Measured m = measure(ws, pid, "load_history", {{"taskId", task}});
    ms.push_back(m.ms);
    peak.push_back(m.peak_mb);
    answer_mb = static_cast<double>(m.answer.size()) / 1024.0 / 1024.0;
  }
  const double x = median(peak) / answer_mb;
  std::printf("load_history, %.1f MB %s (%.1f MB answer), median of %d\n", file_mb,
              transcript.filename().string().starts_with("rollout-") ? "Codex rollout" : "Claude Code transcript", answer_mb, runs);
  std::printf("  over the wire:     %8.1f ms\n", median(ms));
  std::printf("  peak +%.1f MB = %.2fx the answer (target < 2): %s\n", median(peak), x, x < 2 ? "met" : "NOT MET");
}

}  // namespace

int main(int argc, char** argv) {
  const std::string program = flag(argc, argv, "program", TW_BENCH_PROGRAM);
  const size_t search_mb = std::stoul(flag(argc, argv, "search-mb", "200"));
  const size_t history_mb = std::stoul(flag(argc, argv, "history-mb", "1000"));
  const size_t codex_mb = std::stoul(flag(argc, argv, "codex-history-mb", "0"));
  const int runs = std::max(1, std::atoi(flag(argc, argv, "runs", "3").c_str()));

  tw::bench::BenchHome root("import");
  const fs::path project = root / "project";
  Project lines{"a transcript of ordinary lines", project, {}};
  Project entry{"a transcript of one large entry", root / "project-one-entry", {}};
  fs::path long_history, rollout;
  std::printf("load average %s\n", tw::bench::load_average().c_str());
  return tw::bench::run_against_program(
      "import_sessions_bench", program, root,
      [&] {
        lines.large = transcript_of(project, kLarge);
        fs::create_directories(lines.large.parent_path());
        tw::bench::generate(lines.large, search_mb * 1000 * 1000);
        entry.large = transcript_of(entry.folder, kLarge);
        fs::create_directories(entry.large.parent_path());
        generate_one_entry(entry.large, search_mb * 1000 * 1000);
        {
          std::ofstream out(lines.large, std::ios::binary | std::ios::app);
          out << Json{{"type", "assistant"},
                      {"message", {{"role", "assistant"},
                                   {"content", {{{"type", "text"}, {"text", std::string("Found the ") + kNeedle + " at last."}}}}}}}
                     .dump()
              << "\n";
        }
        for (int i = 0; i < 20; ++i) {
          char id[40];
          std::snprintf(id, sizeof id, "0c0ffee0-0000-4000-8000-%012d", i);
          write_small(transcript_of(project, id), "Small session number " + std::to_string(i));
          write_small(transcript_of(entry.folder, id), "Small session number " + std::to_string(i));
        }
        if (history_mb > 0) {
          long_history = transcript_of(project, kHistory);
          tw::bench::generate(long_history, history_mb * 1000 * 1000);
        }
        if (codex_mb > 0) {
          rollout = root / "home" / ".codex" / "sessions" / "2025" / "03" / "01" /
                    (std::string("rollout-2025-03-01T10-11-12-") + kThread + ".jsonl");
          fs::create_directories(rollout.parent_path());
          generate_rollout(rollout, kThread, project, codex_mb * 1000 * 1000);
        }
      },
      [&](const tw::bench::Running& prog, tw::bench::WsClient& ws) {
        const int64_t workspace = ws.call("open_workspace", {{"path", project.string()}})["id"];
        fs::create_directories(entry.folder);
        const int64_t one_entry = ws.call("open_workspace", {{"path", entry.folder.string()}})["id"];
        search(ws, prog.pid, workspace, lines, runs);
        search(ws, prog.pid, one_entry, entry, runs);
        auto imported = [&](const char* kind, const char* id) -> int64_t {
          Json created = ws.call("import_sessions", {{"workspaceId", workspace},
                                                     {"sessions", {{{"cli_kind", kind}, {"session_id", id}, {"title", "long"}}}}});
          if (created.size() != 1) throw std::runtime_error("import_sessions answered " + created.dump());
          return created[0]["id"];
        };
        if (history_mb > 0) history(ws, prog.pid, imported("claude", kHistory), long_history, runs);
        if (codex_mb > 0) history(ws, prog.pid, imported("codex", kThread), rollout, runs);
      });
}
