#include <signal.h>

#include <cstring>

#include <gtest/gtest.h>

#include "base/core/core.h"
#include "features/files/files.h"
#include "features/terminals/terminals.h"
#include "support/testkit.h"

namespace tw::terminals {
namespace {

using testkit::Answer;
using testkit::CommandRunner;
using testkit::RecordingSink;
using testkit::TempDir;
using Json = nlohmann::json;

std::string b64(std::string_view s) { return files::base64_encode(s); }

// The bytes of every stdout event of `id` so far, in order.
std::string output_of(const std::vector<testkit::Recorded>& events, const std::string& id) {
  std::string out;
  for (const auto& e : events) {
    if (e.name != "terminal://stdout/" + id) continue;
    std::string err;
    out += *files::base64_decode(e.payload["data_base64"].get<std::string>(), &err);
  }
  return out;
}

std::string output_of(const RecordingSink& sink, const std::string& id) { return output_of(sink.snapshot(), id); }

size_t count_named(const std::vector<testkit::Recorded>& events, const std::string& name) {
  size_t n = 0;
  for (const auto& e : events) n += e.name == name;
  return n;
}
size_t count_named(const RecordingSink& sink, const std::string& name) { return count_named(sink.snapshot(), name); }

class TerminalsTest : public ::testing::Test {
 protected:
  TerminalsTest() : runner_(sink_) {
    runner_.app().manage(platform::OrphanGuard::start());
    register_commands(runner_.dispatcher());
    install(runner_.app());
  }
  ~TerminalsTest() override { kill_all_terminals(runner_.app()); }

  Json spawn(const std::string& cwd, int cols = 80, int rows = 24, int64_t ws = 7) {
    return runner_.ok("terminal_spawn", {{"wsId", ws}, {"cwd", cwd}, {"cols", cols}, {"rows", rows}});
  }
  void write(const std::string& id, std::string_view text) {
    runner_.ok("terminal_write", {{"id", id}, {"dataBase64", b64(text)}});
  }
  bool wait_output(const std::string& id, const std::string& needle) {
    return sink_.wait_for([&](const auto& ev) { return output_of(ev, id).find(needle) != std::string::npos; });
  }
  TerminalRegistry& registry() { return *runner_.app().try_state<TerminalRegistry>(); }

  TempDir tmp_;
  testkit::ScopedEnv shell_{"SHELL", "/bin/bash"};
  // The user's own start-up files stay out of the shells.
  testkit::ScopedEnv home_{"HOME", tmp_.path().string()};
  RecordingSink sink_;
  CommandRunner runner_;
};

TEST_F(TerminalsTest, ShellRoundTripCarriesChineseAndSeesResize) {
  Json info = spawn(tmp_.path().string(), 0, 0);
  const std::string id = info["id"];
  EXPECT_EQ(info["shell"], "bash");
  EXPECT_EQ(info["cwd"], tmp_.path().string());
  EXPECT_EQ(info["status"], Json({{"kind", "running"}}));
  EXPECT_TRUE(id.rfind("tid_7_", 0) == 0) << id;
  // Keys in the order the window reads them.
  std::string wire = runner_.ok_wire("terminal_list", {{"wsId", 7}});
  EXPECT_NE(wire.find("{\"id\":\"" + id + "\",\"ws_id\":7,\"cwd\":"), std::string::npos) << wire;

  write(id, "stty size; echo \"回声:$(printf '%s' 你好世界)\"; pwd\n");
  ASSERT_TRUE(wait_output(id, "回声:你好世界")) << output_of(sink_, id);
  EXPECT_NE(output_of(sink_, id).find("1 1"), std::string::npos) << "0 cells become 1";
  runner_.ok("terminal_resize", {{"id", id}, {"cols", 101}, {"rows", 33}});
  write(id, "stty size\n");
  ASSERT_TRUE(wait_output(id, "33 101")) << output_of(sink_, id);
}

TEST_F(TerminalsTest, MissingCwdFallsBackToHomeAndBadInputIsRefused) {
  testkit::ScopedEnv home("HOME", tmp_.path().string());
  Json info = spawn((tmp_.path() / "gone").string());
  EXPECT_EQ(info["cwd"], tmp_.path().string());
  const std::string id = info["id"];
  // Unknown ids: silent success, nothing decoded.
  EXPECT_TRUE(runner_.call("terminal_write", {{"id", "tid_0_0"}, {"dataBase64", "%%%"}}).ok);
  EXPECT_TRUE(runner_.call("terminal_resize", {{"id", "tid_0_0"}, {"cols", 1}, {"rows", 1}}).ok);
  EXPECT_TRUE(runner_.call("terminal_kill", {{"id", "tid_0_0"}}).ok);
  struct Case {
    const char* data;
    const char* error;
  } cases[] = {
      {"aGk", "invalid input: bad base64: Invalid padding"},
      {"aGk==", "invalid input: bad base64: Invalid padding"},
      {"aGl=", "invalid input: bad base64: Invalid last symbol 108, offset 2."},
      {"a$==", "invalid input: bad base64: Invalid symbol 36, offset 1."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(runner_.err("terminal_write", {{"id", id}, {"dataBase64", c.data}}), c.error);
  }
  // Nothing of the refused writes reached the shell.
  write(id, "echo done-$((6*7))\n");
  ASSERT_TRUE(wait_output(id, "done-42"));
  EXPECT_EQ(output_of(sink_, id).find("hi"), std::string::npos);
  // Sizes are 16-bit.
  EXPECT_NE(runner_.err("terminal_spawn", {{"wsId", 7}, {"cwd", "/"}, {"cols", 70000}, {"rows", 1}}).find("u16"),
            std::string::npos);
}

// Scripted reads through the batching: what each event carried, in order.
std::vector<size_t> batches(const std::vector<size_t>& reads, const std::vector<bool>& waiting) {
  RecordingSink sink;
  size_t i = 0;
  std::atomic<int64_t> last{0};
  bool exited_before_callback = false;
  pty_output_loop(
      sink, "t",
      [&](char* buf, size_t n) -> ssize_t {
        if (i == reads.size()) return 0;
        size_t k = std::min(n, reads[i++]);
        std::memset(buf, 'x', k);
        return static_cast<ssize_t>(k);
      },
      [&] { return i - 1 < waiting.size() && waiting[i - 1]; }, last,
      [&] { exited_before_callback = sink.snapshot().back().name == "terminal://exit/t"; });
  EXPECT_TRUE(exited_before_callback);
  std::vector<size_t> out;
  for (const auto& e : sink.snapshot()) {
    if (e.name != "terminal://stdout/t") continue;
    std::string err;
    out.push_back(files::base64_decode(e.payload["data_base64"].get<std::string>(), &err)->size());
  }
  return out;
}

TEST(PtyOutputLoop, MergesFullOrWaitingReadsUpTo64KiB) {
  struct Case {
    const char* name;
    std::vector<size_t> reads;
    std::vector<bool> waiting;  // bytes already waiting after read i
    std::vector<size_t> events;
  } cases[] = {
      {"exactly one full read, then the end", {8192}, {}, {8192}},
      {"short reads go at once", {5, 7}, {}, {5, 7}},
      {"full reads merge until 64 KiB", std::vector<size_t>(9, 8192), {}, {65536, 8192}},
      {"waiting bytes merge short reads", {4095, 4095, 10, 3}, {true, true, false, false}, {8200, 3}},
      {"nothing at all", {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(batches(c.reads, c.waiting), c.events);
  }
}

TEST_F(TerminalsTest, AProgramThatEndsSendsItsBytesThenOneExit) {
  platform::PtyCommand cmd;
  cmd.program = "sh";
  cmd.args = {"-c", "stty raw -echo; head -c 8192 /dev/zero | tr '\\0' x"};
  cmd.cwd = tmp_.path().string();
  cmd.label = "probe";
  auto entry = spawn_command_pty(registry(), 7, cmd, 80, 24, 99, nullptr);
  const std::string id = entry->id;
  registry().insert(std::move(entry));
  ASSERT_TRUE(sink_.wait_for([&](const auto& ev) { return count_named(ev, "terminal://exit/" + id) == 1; }));
  EXPECT_EQ(output_of(sink_, id), std::string(8192, 'x'));
  bool after_exit = false;
  for (const auto& e : sink_.snapshot()) {
    if (e.name == "terminal://exit/" + id) {
      EXPECT_EQ(e.payload, Json({{"id", id}, {"code", nullptr}}));
      after_exit = true;
    } else if (e.name == "terminal://stdout/" + id) {
      EXPECT_FALSE(after_exit) << "output after the exit event";
    }
  }
  // The ended process stays registered until something kills it; TUI terminals are never listed.
  EXPECT_TRUE(registry().contains(id));
  EXPECT_EQ(runner_.ok("terminal_list", {{"wsId", 7}}), Json::array());
}

TEST_F(TerminalsTest, KillEndsTheWholeSessionOnceAndTwiceIsSilent) {
  Json info = spawn(tmp_.path().string());
  const std::string id = info["id"];
  write(id, "sleep 300 & echo b\"\"g:$!; (setsid sleep 301 & echo s\"\"id:$!); \n");
  ASSERT_TRUE(wait_output(id, "sid:"));
  ASSERT_TRUE(sink_.wait_for([&](const auto& ev) {
    auto out = output_of(ev, id);
    auto at = out.find("sid:");
    return at != std::string::npos && out.find('\r', at) != std::string::npos;
  }));
  auto num_after = [&](const std::string& tag) {
    auto out = output_of(sink_, id);
    auto at = out.find(tag) + tag.size();
    return static_cast<pid_t>(std::stol(out.substr(at, out.find('\r', at) - at)));
  };
  const pid_t bg = num_after("bg:");
  const pid_t escaped = num_after("sid:");
  ASSERT_TRUE(testkit::process_alive(bg));
  ASSERT_TRUE(testkit::process_alive(escaped));
  EXPECT_TRUE(runner_.call("terminal_kill", {{"id", id}}).ok);
  EXPECT_TRUE(runner_.call("terminal_kill", {{"id", id}}).ok);
  EXPECT_TRUE(testkit::gone_within(bg, std::chrono::seconds(10)));
  EXPECT_TRUE(testkit::gone_within(escaped, std::chrono::seconds(10)));
  ASSERT_TRUE(sink_.wait_for([&](const auto& ev) { return count_named(ev, "terminal://exit/" + id) == 1; }));
  EXPECT_FALSE(registry().contains(id));
  EXPECT_EQ(count_named(sink_, "terminal://exit/" + id), 1u);
}

TEST_F(TerminalsTest, SpawnsInOneMillisecondGetDistinctIds) {
  std::set<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.insert(registry().reserve_id(5, 1234));
  EXPECT_EQ(ids, (std::set<std::string>{"tid_5_1234", "tid_5_1234_1", "tid_5_1234_2"}));
  registry().unreserve("tid_5_1234");
  EXPECT_EQ(registry().reserve_id(5, 1234), "tid_5_1234");
}

TEST_F(TerminalsTest, KillsByWorkspaceAndByPath) {
  std::filesystem::create_directories(tmp_.path() / "wt" / "sub");
  std::filesystem::create_directories(tmp_.path() / "wt-sibling");
  std::filesystem::create_directories(tmp_.path() / "WT");
  const std::string inside = spawn((tmp_.path() / "wt" / "sub").string())["id"];
  const std::string exact = spawn((tmp_.path() / "wt").string())["id"];
  const std::string sibling = spawn((tmp_.path() / "wt-sibling").string())["id"];
  const std::string upper = spawn((tmp_.path() / "WT").string())["id"];
  const std::string other_ws = spawn(tmp_.path().string(), 80, 24, 8)["id"];

  auto killed = kill_terminals_under_path(registry(), (tmp_.path() / "wt").string() + "//");
  std::sort(killed.begin(), killed.end());
  std::vector<std::string> want{inside, exact};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(killed, want);
  // Gone when the call returns: each exit has been sent.
  EXPECT_EQ(count_named(sink_, "terminal://exit/" + inside), 1u);
  EXPECT_TRUE(registry().contains(sibling));
  EXPECT_TRUE(registry().contains(upper));
  EXPECT_TRUE(kill_terminals_under_path(registry(), "").empty());

  auto ws_killed = kill_workspace_terminals(registry(), 7);
  EXPECT_EQ(ws_killed.size(), 2u);
  EXPECT_TRUE(registry().contains(other_ws));
  EXPECT_TRUE(sink_.wait_for([&](const auto& ev) { return count_named(ev, "terminal://exit/" + upper) == 1; }));
}

}  // namespace
}  // namespace tw::terminals
