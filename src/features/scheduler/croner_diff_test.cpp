// Our cron search against npm `croner` under node, in two zones with clock changes, over
// random expressions and instants on both sides of each change. Skipped where node or the
// front end's packages are not installed.
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "features/scheduler/scheduler.h"
#include "features/scheduler/test_util.h"
#include "support/cron_samples.h"
#include "support/testkit.h"

extern char** environ;

namespace tw::scheduler::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

fs::path croner_js() { return fs::path(TW_SOURCE_DIR) / "ui/node_modules/croner/dist/croner.js"; }

std::optional<fs::path> node_binary() {
  for (const char* p : {"/usr/bin/node", "/usr/local/bin/node"}) {
    if (fs::exists(p)) return fs::path(p);
  }
  return std::nullopt;
}

// Runs the croner script with TZ set; its answers, one per case.
std::vector<Json> croner_next(const fs::path& node, const fs::path& dir, const char* tz, const Json& cases) {
  const fs::path in = dir / (std::string("cases-") + (tz[0] == 'E' ? "b" : "n") + ".json");
  const fs::path out = dir / (std::string("out-") + (tz[0] == 'E' ? "b" : "n") + ".json");
  testkit::write_file(in, Json{{"cases", cases}}.dump());
  const std::string script = (fs::path(TW_SOURCE_DIR) / "tests/support/croner_next.mjs").string();
  std::vector<std::string> args = {node.string(), script, croner_js().string(), in.string(), out.string()};
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    if (std::string_view(*e).rfind("TZ=", 0) != 0) env.emplace_back(*e);
  }
  env.push_back(std::string("TZ=") + tz);
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  for (auto& e : env) envp.push_back(e.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()), 0);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "node failed";
  return Json::parse(testkit::read_file(out))["next"].get<std::vector<Json>>();
}

TEST(CronAgainstCroner, SameNextTimesAcrossClockChanges) {
  auto node = node_binary();
  if (!node || !fs::exists(croner_js())) GTEST_SKIP() << "node or ui/node_modules/croner missing";
  testkit::TempDir dir("tw-croner");
  struct Zone {
    const char* name;
    int64_t spring, autumn;  // the 2024 clock changes
  };
  const std::vector<Zone> zones = {
      {"Europe/Berlin", at(zone("UTC"), 2024, 3, 31, 1, 0), at(zone("UTC"), 2024, 10, 27, 1, 0)},
      {"America/New_York", at(zone("UTC"), 2024, 3, 10, 7, 0), at(zone("UTC"), 2024, 11, 3, 6, 0)},
  };
  auto exprs = testkit::random_cron_expressions(400, 50);
  // The classic forms too, and the ones whose matches fall into or next to a change.
  for (const char* e : {"0 9 * * 1-5", "*/15 * * * *", "30 2 * * *", "0 2 * * *", "59 1 * * *", "0 3 * * *",
                        "0 0 1,15 * mon", "0 12 * jan-jun sun", "0 0 13 * 5", "0 0 * * 5#2", "0 0 L * *"}) {
    exprs.push_back(e);
  }
  std::mt19937 rng(7);
  size_t compared = 0, differed_in_changed_hour = 0;
  std::set<std::string> refused;
  for (const auto& z : zones) {
    SCOPED_TRACE(z.name);
    const date::time_zone* tz = zone(z.name);
    Json cases = Json::array();
    std::vector<std::pair<std::string, int64_t>> ours_in;
    for (const auto& e : exprs) {
      std::vector<int64_t> froms;
      for (int64_t change : {z.spring, z.autumn}) {
        for (int k = -3; k <= 3; ++k) froms.push_back(change + k * 1'800'000 + std::uniform_int_distribution<int>(0, 59'999)(rng));
      }
      froms.push_back(at(tz, 2024, 1, 1, 0, 0) + std::uniform_int_distribution<int64_t>(0, 365LL * 86'400'000)(rng));
      for (int64_t from : froms) {
        cases.push_back({{"expr", e}, {"from", from}});
        ours_in.emplace_back(e, from);
      }
    }
    auto theirs = croner_next(*node, dir.path(), z.name, cases);
    ASSERT_EQ(theirs.size(), ours_in.size());
    for (size_t i = 0; i < theirs.size(); ++i) {
      const auto& [expr, from] = ours_in[i];
      auto ours = next_fire_at(expr, from, tz);
      // croner refuses a step longer than the weekday field (such as 6/8), which gives the
      // start day alone here; those are not compared.
      if (theirs[i].is_string()) {
        refused.insert(expr);
        continue;
      }
      std::optional<int64_t> want;
      if (theirs[i].is_number()) want = theirs[i].get<int64_t>();
      ++compared;
      if (ours == want) continue;
      // Inside the hour a clock change skips or repeats, the two rules differ on purpose:
      // a time that does not exist moves to the end of the gap, a repeated time is used
      // once at its earlier instant.
      const bool near_change = (want && (std::llabs(*want - z.spring) <= 3'600'000 || std::llabs(*want - z.autumn) <= 3'600'000)) ||
                               (ours && (std::llabs(*ours - z.spring) <= 3'600'000 || std::llabs(*ours - z.autumn) <= 3'600'000));
      if (near_change) {
        ++differed_in_changed_hour;
        continue;
      }
      ADD_FAILURE() << expr << " from " << wall_text(tz, from) << ": ours "
                    << (ours ? wall_text(tz, *ours) : std::string("none")) << ", croner "
                    << (want ? wall_text(tz, *want) : std::string("none"));
    }
  }
  EXPECT_GT(compared, 8000u);
  EXPECT_LT(refused.size() * 10, exprs.size());
  for (const auto& e : refused) EXPECT_TRUE(validate_cron(e) == std::nullopt) << e;
  // The differences are the rare matches inside a changed hour, not a pattern.
  EXPECT_LT(differed_in_changed_hour * 50, compared);
  RecordProperty("compared", static_cast<int>(compared));
  RecordProperty("differedInChangedHour", static_cast<int>(differed_in_changed_hour));
}

}  // namespace
}  // namespace tw::scheduler::testing
