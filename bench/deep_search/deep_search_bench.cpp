// Deep search through the running program against ripgrep on the same session files, in
// the same run: 1,000 Claude Code transcripts of about 1 MB each (--mb sets the total,
// default 1024) under the program's HOME, 10 of them mentioning the searched words, and a
// task for each in the program's store. Three queries, each timed alternately with the
// command a user would run instead:
// - one term, "zephyrine", against `rg -l -i -F zephyrine <projects>`;
// - two terms, "zephyrine quillfeather", against `rg -l -i -F -e zephyrine -e quillfeather`;
// - a term no session holds, against `rg -l -i -F` of it.
// The program's answer is the deep_search call over the WebSocket, from the call to its
// answer; ripgrep's the process from its start to its end. Both must find the same
// sessions. Target: at most 1.0x.
//
//   deep_search_bench [--runs=9] [--mb=1024] [--program=PATH]
#include <fcntl.h>
#include <sys/resource.h>
#include <spawn.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/measure.h"
#include "common/program.h"
#include "common/tools.h"
#include "common/ws_client.h"
#include "drivers/claude/session_files.h"
#include "store/connection.h"
#include "store/enums.h"
#include "store/tasks.h"
#include "store/workspaces.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Steady = std::chrono::steady_clock;
using tw::bench::flag;
using tw::bench::median;

constexpr int kSessions = 1000;
constexpr double kTarget = 1.0;

std::string session_id(int s) {
  char sid[64];
  std::snprintf(sid, sizeof sid, "00000000-0000-4000-8000-%012d", s);
  return sid;
}

std::string line(const std::string& type, int n, const std::string& text) {
  Json msg = type == "user" ? Json{{"role", "user"}, {"content", text}}
                            : Json{{"role", "assistant"}, {"content", Json::array({{{"type", "text"}, {"text", text}}})}};
  return Json{{"type", type}, {"uuid", type + std::to_string(n)}, {"timestamp", "2026-01-01T00:00:00Z"}, {"message", msg}}
             .dump() +
         "\n";
}

// The transcripts of a long-used workspace; every hundredth one names both words once.
void make_sessions(const fs::path& ws, size_t total_mb) {
  const size_t per_session = total_mb * (1u << 20) / kSessions;
  static const char* words[] = {"refactor", "the", "parser", "so", "that", "tokens", "are", "read", "once", "and",
                                "errors", "carry", "their", "line", "numbers", "请", "修复", "构建", "脚本", "thanks"};
  for (int s = 0; s < kSessions; ++s) {
    fs::path file = tw::session::claude_session_transcript_path(false, ws.string(), session_id(s));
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
  }
}

// A task for each transcript, in the program's store (made by a first start).
void fill_store(const fs::path& db, const fs::path& ws) {
  // Nothing sealed is written here, so the store's sealer is never asked.
  tw::store::Sealer plain{[](std::string_view s) { return std::string(s); },
                          [](std::string_view) -> std::optional<std::string> { return std::nullopt; }};
  auto h = tw::store::StoreHandle::open(db, {plain, {}});
  auto c = h.lock();
  using namespace tw::store;
  const int64_t w = upsert_workspace(*c, "project", ws.string(), true).id;
  in_transaction(*c, [&] {
    for (int s = 0; s < kSessions; ++s) {
      Task t = insert_task(*c, w, "session " + std::to_string(s), Model::kOpus, Effort::kHigh,
                           PermissionMode::kBypassPermissions, CliKind::kClaude, std::nullopt, std::nullopt);
      set_claude_session_id(*c, t.id, session_id(s));
    }
  });
}

// The session ids of the files `rg -l` lists (the file names without .jsonl).
std::set<std::string> rg_sessions(std::vector<std::string> args, const fs::path& out) {
  if (tw::bench::run_tool(std::move(args), out.string(), 1).wall < 0) throw std::runtime_error("rg could not list the sessions");
  std::set<std::string> found;
  std::ifstream in(out);
  for (std::string l; std::getline(in, l);) found.insert(fs::path(l).stem().string());
  return found;
}

// CPU seconds the process has used so far, its ended threads' included (the search's
// workers end with each search): user and system time of /proc/<pid>/stat, in ticks.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  for (int i = 3; i < 14 && fields >> field; ++i) {
  }
  double utime = 0, stime = 0;
  fields >> utime >> stime;
  return (utime + stime) / double(sysconf(_SC_CLK_TCK));
}

struct Query {
  const char* name;
  std::string text;
  std::vector<std::string> rg;
};

}  // namespace

int main(int argc, char** argv) {
  const std::string program = flag(argc, argv, "program", TW_BENCH_PROGRAM);
  const int runs = std::max(3, std::atoi(flag(argc, argv, "runs", "9").c_str()));
  const size_t mb = std::stoul(flag(argc, argv, "mb", "1024"));
  tw::bench::BenchHome home("deep_search");
  struct statvfs vfs;
  if (::statvfs(home.root().c_str(), &vfs) == 0 && vfs.f_bavail * vfs.f_frsize < (mb + 1024) * (1ull << 20)) {
    std::fprintf(stderr, "not enough free disk for %zu MB of sessions; give --mb a lower value\n", mb);
    return 1;
  }
  const fs::path ws = home / "project";
  const fs::path projects = home / "home/.claude/projects";
  const fs::path db = home / "data/com.tarnwheel.desktop/tarnwheel.db";
  auto setup = [&] {
    make_sessions(ws, mb);
    tw::bench::stop_program(tw::bench::start_program(program, home.log()));
    fill_store(db, ws);
  };
  return tw::bench::run_against_program("deep_search_bench", program, home, setup, [&](const tw::bench::Running& running,
                                                                                       tw::bench::WsClient& page) {
    const std::vector<Query> queries = {
        {"one term", "zephyrine", {"rg", "-l", "-i", "-F", "zephyrine", projects.string()}},
        {"two terms", "zephyrine quillfeather",
         {"rg", "-l", "-i", "-F", "-e", "zephyrine", "-e", "quillfeather", projects.string()}},
        {"no hit", "xylophonist", {"rg", "-l", "-i", "-F", "xylophonist", projects.string()}},
    };
    auto search = [&](const std::string& q) {
      return page.call("deep_search", {{"query", q}, {"includeArchived", false}});
    };
    // The same sessions, checked once each (this also brings the files into the page cache).
    std::vector<size_t> hits;
    for (const Query& q : queries) {
      const std::set<std::string> listed = rg_sessions(q.rg, home / "rg.out");
      std::set<std::string> found;
      Json answer = search(q.text);
      for (const Json& hit : answer["hits"]) {
        if (hit["snippets"].empty()) continue;  // a title match: not a session rg could list
        const int s = std::stoi(hit["title"].get<std::string>().substr(8));
        found.insert(session_id(s));
      }
      if (found != listed)
        throw std::runtime_error(std::string(q.name) + ": the program found " + std::to_string(found.size()) +
                                 " sessions, rg " + std::to_string(listed.size()));
      hits.push_back(found.size());
    }

    std::printf("deep search over %d sessions (%zu MB), through the program's WebSocket against rg -l -i -F, "
                "median of %d alternating runs, load %s\n",
                kSessions, mb, runs, tw::bench::load_average().c_str());
    for (size_t i = 0; i < queries.size(); ++i) {
      const Query& q = queries[i];
      std::vector<double> ours, theirs, ratio, own_cpu, rg_cpu;
      for (int r = 0; r < runs; ++r) {
        const tw::bench::ToolRun rg = tw::bench::run_tool(q.rg, "/dev/null", 1);
        if (rg.wall < 0) throw std::runtime_error("rg failed");
        const double cpu0 = cpu_seconds(running.pid);
        const auto t0 = Steady::now();
        search(q.text);
        const double own = std::chrono::duration<double>(Steady::now() - t0).count();
        own_cpu.push_back(cpu_seconds(running.pid) - cpu0);
        rg_cpu.push_back(rg.cpu);
        theirs.push_back(rg.wall);
        ours.push_back(own);
        ratio.push_back(own / rg.wall);
      }
      const double o = median(ours), t = median(theirs);
      std::printf("  %-9s deep_search %7.1f ms  rg %7.1f ms  ratio %.3f (run by run %.3f .. %.3f, median %.3f; %zu "
                  "sessions found by both; target <= %.1f: %s); CPU %.0f ms against rg's %.0f ms\n",
                  q.name, o * 1e3, t * 1e3, o / t, *std::min_element(ratio.begin(), ratio.end()),
                  *std::max_element(ratio.begin(), ratio.end()), median(ratio), hits[i], kTarget,
                  o / t <= kTarget ? "met" : "NOT MET", median(own_cpu) * 1e3, median(rg_cpu) * 1e3);
    }
    std::printf("load at the end %s\n", tw::bench::load_average().c_str());
  });
}
