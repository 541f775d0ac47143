#include "drivers/agent_io/process_registry.h"
#include "platform/process.h"

#include <gtest/gtest.h>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

namespace tw::agent_io {
namespace {

struct Record {
  uint64_t launch = 0;
  int turns = 0;
};

std::unique_ptr<Record> record(uint64_t launch) {
  auto r = std::make_unique<Record>();
  r->launch = launch;
  return r;
}

TEST(ProcessRegistryTest, AConcurrentStartReusesTheRegisteredRecord) {
  ProcessRegistry<Record> reg;
  EXPECT_EQ(reg.add(7, record(1)), nullptr);
  // The second start is refused and gets its record back to end; the first one serves.
  auto refused = reg.add(7, record(2));
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->launch, 2u);
  uint64_t serving = 0;
  EXPECT_TRUE(reg.with_task(7, [&](Record& r) { serving = r.launch; }));
  EXPECT_EQ(serving, 1u);
  // Another task is not affected.
  EXPECT_EQ(reg.add(8, record(3)), nullptr);
  EXPECT_TRUE(reg.contains(8));
}

TEST(ProcessRegistryTest, ARecordIsReplacedOnlyOnceTakenOut) {
  ProcessRegistry<Record> reg;
  reg.add(7, record(1));
  auto old = reg.take(7);
  ASSERT_NE(old, nullptr);
  EXPECT_EQ(old->launch, 1u);
  EXPECT_FALSE(reg.contains(7));
  EXPECT_EQ(reg.add(7, record(2)), nullptr);
  // A reader of the replaced launch cannot take its successor's record.
  EXPECT_EQ(reg.take_if(7, [](const Record& r) { return r.launch == 1; }), nullptr);
  EXPECT_TRUE(reg.contains(7));
  auto current = reg.take_if(7, [](const Record& r) { return r.launch == 2; });
  ASSERT_NE(current, nullptr);
  EXPECT_EQ(current->launch, 2u);
}

TEST(ProcessRegistryTest, RemovingAndRunningOnAbsentTasks) {
  ProcessRegistry<Record> reg;
  EXPECT_EQ(reg.take(1), nullptr);
  EXPECT_FALSE(reg.with_task(1, [](Record&) { ADD_FAILURE() << "no record to run on"; }));
  reg.add(1, record(1));
  reg.add(2, record(2));
  EXPECT_TRUE(reg.with_task(2, [](Record& r) { ++r.turns; }));
  EXPECT_EQ(reg.with([](auto& map) { return map.at(2)->turns; }), 1);
  auto all = reg.take_all();
  EXPECT_EQ(all.size(), 2u);
  EXPECT_FALSE(reg.contains(1));
  EXPECT_FALSE(reg.contains(2));
}

struct Launched {
  std::mutex child_mu;
  std::unique_ptr<platform::ChildProcess> child;
  std::string fingerprint;
};

std::unique_ptr<platform::ChildProcess> start(boost::asio::io_context& io, std::vector<std::string> argv) {
  platform::SpawnOptions o;
  o.program = argv.front();
  o.args.assign(argv.begin() + 1, argv.end());
  o.out = o.err = platform::Stdio::kNull;
  return std::make_unique<platform::ChildProcess>(platform::ChildProcess::spawn(o, io.get_executor()));
}

TEST(ProcessRegistryTest, RelaunchVerdictByLifeAndFingerprint) {
  boost::asio::io_context io;
  Launched alive;
  alive.child = start(io, {"/bin/sleep", "30"});
  alive.fingerprint = "cwd=/a";
  Launched gone;
  gone.child = start(io, {"/bin/true"});
  gone.child->wait();
  gone.fingerprint = "cwd=/a";
  Launched never;
  never.fingerprint = "cwd=/a";

  struct Case {
    const char* name;
    Launched* record;
    std::string wanted;
    Relaunch want;
  };
  const Case cases[] = {
      {"alive, same settings", &alive, "cwd=/a", Relaunch::kReuse},
      {"alive, other settings", &alive, "cwd=/b", Relaunch::kChanged},
      {"exited, same settings", &gone, "cwd=/a", Relaunch::kExited},
      {"exited, other settings", &gone, "cwd=/b", Relaunch::kExited},
      {"no child", &never, "cwd=/a", Relaunch::kExited},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(relaunch_verdict(*c.record, c.wanted), c.want);
  }
  alive.child->kill_tree();
}

}  // namespace
}  // namespace tw::agent_io
