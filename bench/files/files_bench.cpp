// The workspace files through the running program's WebSocket, the way the window reaches
// them, each figure against the tool a user would otherwise run on the same folders in the
// same run:
//   - list_workspace_dir of a folder of 100,000 entries (1,000 folders, 99,000 files, a root
//     .gitignore of a few rules) against `ls -f` of that folder (target: ratio at most 2);
//   - list_files of a tree of 100,000 files in 1,000 folders (with a node_modules folder the
//     palette prunes) against `fdfind -t f` on the same tree (target: ratio at most 2). The
//     palette stops at 50,000 files by design, so the pair also runs on a 49,000-file tree,
//     where both sides list every file.
// The first call of each is printed apart (the palette's first listing of a folder also
// starts its watcher).
//
//   files_bench [--program=PATH] [--runs=N]
//
// Exits 0 once measured (targets are reported, not enforced); 1 when something could not
// be set up or a call failed.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/measure.h"
#include "common/program.h"
#include "common/tools.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Steady = std::chrono::steady_clock;

constexpr int kEntries = 100000;
constexpr int kFolders = 1000;
constexpr int kTreeFilesPerFolder = 100;
constexpr double kTarget = 2.0;

using tw::bench::flag;
using tw::bench::ms_since;
using tw::bench::median;

void touch(const fs::path& p) { ::close(::open(p.c_str(), O_WRONLY | O_CREAT, 0644)); }

void make_wide_folder(const fs::path& root) {
  fs::create_directories(root);
  std::ofstream(root / ".gitignore") << "*.log\nbuild/\n!keep.log\n/dist\n";
  for (int i = 0; i < kFolders; ++i) fs::create_directory(root / ("Dir" + std::to_string(i)));
  for (int i = 0; i < kEntries - kFolders - 1; ++i) {
    touch(root / ((i % 7 == 0 ? "Trace" : "file") + std::to_string(i) + (i % 5 == 0 ? ".log" : ".txt")));
  }
}

void make_tree(const fs::path& root, int folders) {
  for (int d = 0; d < folders; ++d) {
    fs::path dir = root / ("pkg" + std::to_string(d % 10)) / ("mod" + std::to_string(d));
    fs::create_directories(dir);
    for (int f = 0; f < kTreeFilesPerFolder; ++f) touch(dir / ("file" + std::to_string(f) + ".ts"));
  }
  fs::create_directories(root / "node_modules/dep");
  std::ofstream(root / "node_modules/dep/index.js") << "x";
}

// Times `cmd` through the page against the reference tool, alternating, after one first
// call. The timed calls end when the whole answer has arrived; it is parsed after the clock
// stops, so this client's JSON parser is not what is measured.
void versus(tw::bench::WsClient& page, int runs, const char* what, const char* cmd, const Json& args,
            const std::vector<std::string>& reference, const char* reference_name) {
  const auto call = [&] {
    std::string answer = page.call_raw(cmd, args);
    if (answer.compare(answer.find(',') + 1, 5, "\"ok\":") != 0) throw std::runtime_error(answer.substr(0, 300));
    return answer;
  };
  auto t0 = Steady::now();
  std::string answer = call();
  const double first = ms_since(t0);
  size_t listed = Json::parse(answer)["ok"].size();
  std::vector<double> own, ref;
  for (int r = 0; r < runs; ++r) {
    const double s = tw::bench::time_to_devnull(reference);
    if (s < 0) throw std::runtime_error(reference[0] + " failed (is it installed?)");
    ref.push_back(s * 1000);
    t0 = Steady::now();
    answer = call();
    own.push_back(ms_since(t0));
    if (Json::parse(answer)["ok"].size() != listed) throw std::runtime_error(std::string(cmd) + " listed a different count");
  }
  const double o = median(own), r = median(ref), ratio = o / r;
  std::printf("%s (%zu listed)\n", what, listed);
  std::printf("  %-20s median %8.2f ms (first call %.2f ms)\n", cmd, o, first);
  std::printf("  %-20s median %8.2f ms\n", reference_name, r);
  std::printf("ratio %s/%s = %.3f (target <= %.1f): %s\n", cmd, reference[0].c_str(), ratio, kTarget,
              ratio <= kTarget ? "met" : "NOT MET");
}

}  // namespace

int main(int argc, char** argv) {
  const std::string program = flag(argc, argv, "program", TW_BENCH_PROGRAM);
  const int runs = std::max(3, std::atoi(flag(argc, argv, "runs", "15").c_str()));
  tw::bench::BenchHome root("files");
  const fs::path wide = root / "wide", tree = root / "tree", small_tree = root / "small_tree";
  return tw::bench::run_against_program(
      "files_bench", program, root,
      [&] {
        make_wide_folder(wide);
        make_tree(tree, kFolders);
        make_tree(small_tree, 490);
      },
      [&](const tw::bench::Running&, tw::bench::WsClient& page) {
        std::printf("%d runs each, through the WebSocket\n", runs);
        const int64_t wide_ws = page.call("open_workspace", {{"path", wide.string()}})["id"];
        versus(page, runs, "one folder of 100,000 entries", "list_workspace_dir", {{"wsId", wide_ws}, {"relPath", ""}},
               {"ls", "-f", wide.string()}, "ls -f");
        for (const auto& [folder, what] : {std::pair{tree, "100,000 files, the palette capped at 50,000"},
                                           std::pair{small_tree, "49,000 files"}}) {
          const int64_t ws = page.call("open_workspace", {{"path", folder.string()}})["id"];
          versus(page, runs, what, "list_files", {{"workspaceId", ws}}, {"fdfind", "-t", "f", ".", folder.string()},
                 "fdfind -t f");
        }
      });
}
