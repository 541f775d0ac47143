// The git panel through the running program's WebSocket, the way the window reaches it,
// each figure against plain git doing the same work on the same repository in the same run:
//   - git_refresh (the panel's snapshot) of a 5,000-file and of a 50,000-file repository,
//     each with 100 changes (60 edited, 20 deleted, 20 new files), against
//     `git status --porcelain=v2` (target: ratio at most 1.2), with the program's own CPU
//     time per refresh beside it (what it spends around git's processes);
//   - git_log_graph's first page and a deep page (skip 19,000) of 200 commits of a
//     20,000-commit history with merges against `git log --graph` of the same range
//     (target: ratio at most 1.2).
// The first call of each is printed apart: it builds the repository's watcher, which the
// window pays once per folder.
//
//   git_bench [--program=PATH] [--runs=N]
//
// Exits 0 once measured (targets are reported, not enforced); 1 when something could not
// be set up or a call failed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "common/measure.h"
#include "common/program.h"
#include "common/tools.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Steady = std::chrono::steady_clock;

constexpr int kFilesPerFolder = 100;  // folders of 100 files: 50 for 5,000, 500 for 50,000
constexpr int kCommits = 20000;
constexpr int kPage = 200;
constexpr int kDeepSkip = 19000;
constexpr double kTarget = 1.2;

using tw::bench::flag;
using tw::bench::ms_since;
using tw::bench::median;

void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary | std::ios::trunc) << text; }

// Milliseconds of one `git -C repo <args>` with its output thrown away; throws when it failed.
double git_ms(const fs::path& repo, std::vector<std::string> args) {
  args.insert(args.begin(), {"git", "-C", repo.string()});
  const double s = tw::bench::time_to_devnull(args);
  if (s < 0) throw std::runtime_error("git " + args[3] + " failed in " + repo.string());
  return s * 1000;
}

void make_status_repo(const fs::path& repo, int folders) {
  const std::string body(200, 'x');
  for (int d = 0; d < folders; ++d) {
    const fs::path dir = repo / ("dir" + std::to_string(d));
    fs::create_directories(dir);
    for (int f = 0; f < kFilesPerFolder; ++f) {
      write(dir / ("file" + std::to_string(f) + ".txt"), "line " + std::to_string(f) + "\n" + body + "\n");
    }
  }
  git_ms(repo, {"init", "-q", "-b", "main"});
  git_ms(repo, {"add", "-A"});
  git_ms(repo, {"commit", "-q", "-m", "base"});
  const int stride = folders * kFilesPerFolder / 100;
  for (int k = 0; k < 100; ++k) {
    const int i = k * stride + 3;
    const fs::path p = repo / ("dir" + std::to_string(i / kFilesPerFolder)) /
                       ("file" + std::to_string(i % kFilesPerFolder) + ".txt");
    if (k < 60) {
      write(p, "edited\n");
    } else if (k < 80) {
      fs::remove(p);
    } else {
      write(p.parent_path() / ("new" + std::to_string(k) + ".txt"), "new\nfile\n");
    }
  }
  // Both sides start from a refreshed index, as in a repository the user works in.
  git_ms(repo, {"status", "--porcelain=v2"});
}

// 20,000 commits written with fast-import: a main line with a side branch merged every
// 50 commits, so the drawing has connectors.
void make_log_repo(const fs::path& repo, const fs::path& stream_file) {
  fs::create_directories(repo);
  git_ms(repo, {"init", "-q", "-b", "main"});
  std::string stream;
  int mark = 0;
  int main_tip = 0;
  const auto commit = [&](const std::string& ref, int parent, int merge, int n) {
    ++mark;
    const std::string msg = "commit " + std::to_string(n) + "\n";
    stream += "commit " + ref + "\nmark :" + std::to_string(mark) + "\n";
    stream += "author B <b@example.invalid> " + std::to_string(1700000000 + n) + " +0000\n";
    stream += "committer B <b@example.invalid> " + std::to_string(1700000000 + n) + " +0000\n";
    stream += "data " + std::to_string(msg.size()) + "\n" + msg;
    if (parent) stream += "from :" + std::to_string(parent) + "\n";
    if (merge) stream += "merge :" + std::to_string(merge) + "\n";
    stream += "M 644 inline f" + std::to_string(n % 100) + "\ndata 2\n" + std::to_string(n % 10) + "\n\n";
    return mark;
  };
  int n = 0;
  while (n < kCommits) {
    main_tip = commit("refs/heads/main", main_tip, 0, n++);
    if (n % 50 == 0 && n + 2 < kCommits) {
      const int side = commit("refs/heads/side", main_tip, 0, n++);
      main_tip = commit("refs/heads/main", main_tip, side, n++);
    }
  }
  write(stream_file, stream);
  const std::string cmd = "git -C '" + repo.string() + "' fast-import --quiet < '" + stream_file.string() + "'";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("git fast-import failed");
}

struct Pair {
  double first_ms = 0;
  std::vector<double> ours, reference;
  double cpu_ms_per_call = -1;  // the program's own CPU time per timed call (all threads)
};

// CPU seconds the process has used so far, its ended threads included.
double process_cpu_s(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  for (int i = 3; i <= 13; ++i) rest >> field;
  unsigned long utime = 0, stime = 0;
  rest >> utime >> stime;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Times `cmd` through the page against git, alternating, after one first call; answers
// the last result. The timed calls end when the whole answer has arrived; it is parsed
// after the clock stops, so this client's JSON parser is not what is measured.
Pair versus(tw::bench::WsClient& page, pid_t program, int runs, const fs::path& repo,
            const std::vector<std::string>& reference, const std::string& cmd, const Json& args, Json& result) {
  const auto call = [&] {
    std::string answer = page.call_raw(cmd, args);
    if (answer.compare(answer.find(',') + 1, 5, "\"ok\":") != 0) throw std::runtime_error(answer.substr(0, 300));
    return answer;
  };
  Pair p;
  auto t0 = Steady::now();
  std::string answer = call();
  p.first_ms = ms_since(t0);
  double cpu = 0;
  for (int r = 0; r < runs; ++r) {
    p.reference.push_back(git_ms(repo, reference));
    const double before = process_cpu_s(program);
    t0 = Steady::now();
    answer = call();
    p.ours.push_back(ms_since(t0));
    cpu += process_cpu_s(program) - before;
  }
  p.cpu_ms_per_call = 1000 * cpu / runs;
  result = Json::parse(answer)["ok"];
  return p;
}

void report(const char* ours, const char* reference, const Pair& p) {
  const double o = median(p.ours), r = median(p.reference), ratio = o / r;
  std::printf("  %-34s median %8.2f ms (first call %.2f ms; the program's own CPU %.1f ms a call)\n", ours, o,
              p.first_ms, p.cpu_ms_per_call);
  std::printf("  %-34s median %8.2f ms\n", reference, r);
  std::printf("ratio %s/git = %.3f (target <= %.1f): %s (load %s)\n", ours, ratio, kTarget,
              ratio <= kTarget ? "met" : "NOT MET", tw::bench::load_average().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const std::string program = flag(argc, argv, "program", TW_BENCH_PROGRAM);
  const int runs = std::max(3, std::atoi(flag(argc, argv, "runs", "15").c_str()));
  tw::bench::BenchHome root("git");
  root.plain_git();
  const fs::path small_repo = root / "status-5k";
  const fs::path status_repo = root / "status";
  const fs::path log_repo = root / "log";
  return tw::bench::run_against_program(
      "git_bench", program, root,
      [&] {
        make_status_repo(small_repo, 50);
        make_status_repo(status_repo, 500);
        make_log_repo(log_repo, root / "log.fast-import");
      },
      [&](const tw::bench::Running& running, tw::bench::WsClient& page) {
        const int64_t log_ws = page.call("open_workspace", {{"path", log_repo.string()}})["id"];
        std::printf("%d runs each, through the WebSocket, load %s at start\n", runs, tw::bench::load_average().c_str());

        for (const auto& [repo, label] : {std::pair{small_repo, "5,000-file"}, std::pair{status_repo, "50,000-file"}}) {
          const int64_t ws = page.call("open_workspace", {{"path", repo.string()}})["id"];
          Json snap;
          Pair refresh = versus(page, running.pid, runs, repo, {"status", "--porcelain=v2"}, "git_refresh",
                                {{"workspaceId", ws}}, snap);
          if (snap.value("dirtyCount", 0) != 100) {
            throw std::runtime_error("unexpected snapshot: " + snap.dump().substr(0, 300));
          }
          std::printf("%s repository, 100 changes\n", label);
          report("git_refresh", "git status --porcelain=v2", refresh);
        }

        for (int skip : {0, kDeepSkip}) {
          const std::vector<std::string> reference{"log", "--all", "--graph", "--skip=" + std::to_string(skip),
                                                   "--max-count=" + std::to_string(kPage),
                                                   "--format=%x1e%H%x1f%h%x1f%an%x1f%ad%x1f%D%x1f%s%x1f%p",
                                                   "--date=format-local:%m/%d %H:%M"};
          Json page_answer;
          Pair log = versus(page, running.pid, runs, log_repo, reference, "git_log_graph",
                            {{"workspaceId", log_ws}, {"skip", skip}, {"count", kPage}}, page_answer);
          int commits = 0;
          for (const auto& row : page_answer.value("rows", Json::array())) commits += row.value("kind", "") == "commit";
          if (commits != kPage) throw std::runtime_error("unexpected log page: " + page_answer.dump().substr(0, 300));
          std::printf("20,000-commit history, %d commits from %d\n", kPage, skip);
          report("git_log_graph", "git log --graph", log);
        }
      });
}
