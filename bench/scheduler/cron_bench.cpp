// next_fire_at over random cron expressions, ours against npm `croner` on the same
// expressions and instant in the same run, and the slowest expression that never matches.
//
//   cron_bench [--n=10000] [--node=/usr/bin/node] [--show-diff]
//
// Figures are reported, not enforced; exits 1 when croner could not be run.
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "../common/measure.h"
#include "features/scheduler/scheduler.h"
#include "support/cron_samples.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Steady = std::chrono::steady_clock;
using tw::bench::ms_since;

}  // namespace

int main(int argc, char** argv) {
  size_t n = 10'000;
  std::string node = "/usr/bin/node";
  bool show_diff = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--n=", 0) == 0) n = std::stoul(a.substr(4));
    if (a.rfind("--node=", 0) == 0) node = a.substr(7);
    if (a == "--show-diff") show_diff = true;
  }
  const auto exprs = tw::testkit::random_cron_expressions(n, 2024);
  const int64_t from = 1'714'557'600'000;  // 2024-05-01 10:00 UTC

  // Ours: parse and search anew for each, as the scheduler does.
  size_t found = 0;
  auto t0 = Steady::now();
  for (const auto& e : exprs) found += tw::scheduler::next_fire_at(e, from).has_value();
  const double ours_ms = ms_since(t0);

  const fs::path dir = fs::temp_directory_path() / ("tw-cron-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  Json cases = Json::array();
  for (const auto& e : exprs) cases.push_back({{"expr", e}, {"from", from}});
  std::ofstream(dir / "cases.json") << Json{{"cases", cases}}.dump();
  std::vector<std::string> args = {node, std::string(TW_BENCH_SOURCE_DIR) + "/tests/support/croner_next.mjs",
                                   std::string(TW_BENCH_SOURCE_DIR) + "/ui/node_modules/croner/dist/croner.js",
                                   (dir / "cases.json").string(), (dir / "out.json").string()};
  std::vector<char*> argvs;
  for (auto& a : args) argvs.push_back(a.data());
  argvs.push_back(nullptr);
  pid_t pid = 0;
  int status = 1;
  if (posix_spawn(&pid, argvs[0], nullptr, nullptr, argvs.data(), environ) == 0) waitpid(pid, &status, 0);
  std::ifstream in(dir / "out.json");
  std::stringstream text;
  text << in.rdbuf();
  fs::remove_all(dir);
  if (status != 0 || text.str().empty()) {
    std::fprintf(stderr, "cron_bench: croner could not be run\n");
    return 1;
  }
  const Json theirs = Json::parse(text.str());
  size_t agree = 0, refused = 0, shown = 0;
  for (size_t i = 0; i < exprs.size(); ++i) {
    auto ours = tw::scheduler::next_fire_at(exprs[i], from);
    const Json& t = theirs["next"][i];
    if (t.is_string()) {
      ++refused;
      continue;
    }
    const bool same = (ours && t.is_number() && t.get<int64_t>() == *ours) || (!ours && t.is_null());
    agree += same;
    if (!same && show_diff && shown++ < 20) {
      std::printf("differs: %s ours %lld croner %s\n", exprs[i].c_str(), ours ? static_cast<long long>(*ours) : -1LL,
                  t.dump().c_str());
    }
  }

  // Expressions that parse but never match search their whole span.
  double worst = 0;
  std::string worst_expr;
  for (const char* e : {"0 0 30 2 *", "0 0 31 4 *", "59 23 31 2,4,6,9,11 *", "* * 31 feb *", "*/1 * 30,31 2 *"}) {
    auto t = Steady::now();
    auto r = tw::scheduler::next_fire_at(e, from);
    const double ms = ms_since(t);
    if (r) std::fprintf(stderr, "cron_bench: %s matched\n", e);
    if (ms > worst) worst = ms, worst_expr = e;
  }

  std::printf("expressions: %zu (found a next time: %zu; croner refused %zu; same next time as croner: %zu of the rest)\n",
              exprs.size(), found, refused, agree);
  std::printf("ours:   %.1f ms total, %.2f us each\n", ours_ms, ours_ms * 1000 / exprs.size());
  std::printf("croner: %.1f ms total, %.2f us each\n", theirs["elapsedMs"].get<double>(),
              theirs["elapsedMs"].get<double>() * 1000 / exprs.size());
  std::printf("worst never-matching: \"%s\" %.3f ms\n", worst_expr.c_str(), worst);
  return 0;
}
