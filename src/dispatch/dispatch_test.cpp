#include "dispatch/app.h"
#include "dispatch/args.h"
#include "dispatch/command_table.h"
#include "dispatch/dispatcher.h"
#include "dispatch/inflight.h"
#include "dispatch/reply.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/core/core.h"
#include "dispatch/lanes.h"
#include "dispatch/runtime.h"
#include "support/testkit.h"

namespace tw::dispatch {
namespace {

// The table's figures are its own (the docs and the page read them from it); what must
// hold is that the lookup finds each row by its name and no row by another's.
TEST(CommandTable, EveryRowIsFoundByItsNameAndNoOther) {
  std::set<std::string_view> names;
  size_t shortest = SIZE_MAX, longest = 0;
  for (const auto& c : kCommandTable) {
    EXPECT_TRUE(names.insert(c.name).second) << c.name;
    shortest = std::min(shortest, c.name.size());
    longest = std::max(longest, c.name.size());
    for (char ch : c.name) {
      EXPECT_TRUE((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_') << c.name;
    }
    EXPECT_EQ(find_command(c.name), &c) << c.name;
    const std::string_view prefix = c.name.substr(0, c.name.size() - 1);
    if (const CommandInfo* p = find_command(prefix)) {
      EXPECT_EQ(p->name, prefix) << c.name;
    }
  }
  EXPECT_TRUE(rows_in_lookup_order(kCommandTable));
  // The lookup's bounds stay tight, so no length is searched that no name has.
  EXPECT_EQ(shortest, kMinCommandName);
  EXPECT_EQ(longest, kMaxCommandName);
}

TEST(CommandTable, SpotChecksOfModeAndRegistration) {
  struct Case {
    std::string_view name;
    Mode mode;
    bool registers;
  };
  const Case cases[] = {
      {"take_pending_open_files", Mode::kSync, false},
      {"send_message", Mode::kAsync, true},
      {"respond_permission", Mode::kAsync, false},
      {"git_push", Mode::kAsync, false},
      {"list_tasks", Mode::kSync, true},
      {"refresh_files", Mode::kSync, true},
      {"get_managed_disable_all_hooks", Mode::kAsync, false},
      {"voice_available", Mode::kSync, true},
      {"delete_skill", Mode::kAsync, false},
      {"usage_aggregate", Mode::kAsync, false},
      {"provider_oauth_usage", Mode::kAsync, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CommandInfo* info = find_command(c.name);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->mode, c.mode);
    EXPECT_EQ(info->registers, c.registers);
  }
}

TEST(FindCommand, OnlyExactNamesMatch) {
  struct Case {
    std::string name;
    bool found;
  };
  const Case cases[] = {
      {"stat_path", true},
      {"Stat_path", false},
      {"STAT_PATH", false},
      {"stat_path ", false},
      {" stat_path", false},
      {"", false},
      {"abcdefg", false},                           // 7 bytes
      {std::string(32, 'a'), false},                // 32 bytes
      {"list_task", false},                         // proper prefix of list_tasks
      {"list_taskss", false},                       // one more character
      {"list_tasks", true},
      {"dep_list", true},                           // shortest length
      {std::string("stat_path\0", 10), false},      // embedded NUL
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(find_command(c.name) != nullptr, c.found);
  }
  for (const auto& row : kCommandTable) EXPECT_EQ(find_command(row.name), &row);
}

class InflightTest : public ::testing::Test {
 protected:
  void SetUp() override { inflight_reset_for_test(); }
  void TearDown() override { inflight_reset_for_test(); }
};

TEST_F(InflightTest, LeaveRemovesNewestWhoeverAddedIt) {
  command_inflight_leave();  // empty: nothing fails
  EXPECT_TRUE(inflight_snapshot().empty());
  command_inflight_enter("command_a");
  command_inflight_enter("command_b");
  command_inflight_leave();  // A ends, but B's entry goes
  auto snap = inflight_snapshot();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].name, "command_a");
  EXPECT_EQ(inflight_last()->name, "command_a");
}

TEST_F(InflightTest, BrokenRegistryChangesNothing) {
  command_inflight_enter("command_a");
  inflight_mark_broken_for_test();
  command_inflight_enter("command_b");
  command_inflight_leave();
  EXPECT_FALSE(inflight_last().has_value());
}

using testkit::Answer;

class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override { inflight_reset_for_test(); }
  void TearDown() override {
    runner_.stop();
    inflight_reset_for_test();
  }

  Answer call(std::string name, Json args) { return runner_.call(std::move(name), std::move(args), std::chrono::seconds(10)); }

  testkit::NullSink sink_;
  testkit::CommandRunner runner_{sink_};
  App& app_ = runner_.app();
  Dispatcher& dispatcher_ = runner_.dispatcher();
};

TEST_F(DispatcherTest, UnknownAndUnavailableCommands) {
  auto unknown = call("no_such_command", Json::object());
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.value, "command no_such_command not found");
  // A name a megabyte long is not sent back whole.
  auto huge = call(std::string(1 << 20, 'x'), Json::object());
  EXPECT_EQ(huge.value, "command " + std::string(64, 'x') + "… not found");

  auto missing = call("git_push", Json::object());
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.value, "command git_push is not available in this build");
  EXPECT_EQ(dispatcher_.unavailable().size(), 316u);
}

TEST_F(DispatcherTest, InvokeDispatchLeavesUnknownCallsUnanswered) {
  bool answered = false;
  std::promise<bool> done;
  boost::asio::post(app_.main(), [&] {
    done.set_value(dispatcher_.invoke_dispatch({"Stat_path", Json::object(), std::nullopt,
                                                [&](bool, Reply) { answered = true; }}));
  });
  EXPECT_FALSE(done.get_future().get());
  EXPECT_FALSE(answered);
}

TEST_F(DispatcherTest, RegisteringSyncBodyHoldsEntryOnlyWhileRunning) {
  std::vector<InflightEntry> seen;
  dispatcher_.on_sync("create_dir", [&](Args& a) -> SyncBody {
    auto ws = a.integer("wsId");
    auto rel = a.text("relPath");
    auto wt = a.opt_text("worktreePath");
    return [&, ws, rel, wt] {
      seen = inflight_snapshot();
      if (rel == "fail") throw AppError::io("disk full");
      return Json{{"ws", ws}, {"rel", rel}, {"wt", wt ? Json(*wt) : Json()}};
    };
  });
  auto ok = call("create_dir", {{"wsId", 1}, {"relPath", "a"}, {"extra", true}});
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.value, (Json{{"ws", 1}, {"rel", "a"}, {"wt", nullptr}}));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].name, "create_dir");
  EXPECT_TRUE(inflight_snapshot().empty());

  auto err = call("create_dir", {{"wsId", 1}, {"relPath", "fail"}, {"worktreePath", nullptr}});
  EXPECT_FALSE(err.ok);
  EXPECT_EQ(err.value, "io error: disk full");
  EXPECT_TRUE(inflight_snapshot().empty());

  seen.clear();
  auto bad = call("create_dir", {{"wsId", "1"}, {"relPath", "a"}});
  EXPECT_FALSE(bad.ok);
  EXPECT_TRUE(seen.empty()) << "body must not run after an argument error";
}

// A body that waits on the disk runs on the blocking pool: the main strand answers other
// calls meanwhile, the body keeps its in-flight entry, and its errors answer as usual.
TEST_F(DispatcherTest, BlockingBodyLeavesTheMainStrandFree) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<std::vector<InflightEntry>> seen_in_body;
  dispatcher_.on_blocking("read_text", [&](Args& a) -> SyncBody {
    auto rel = a.text("relPath");
    return [&, rel, released]() -> Reply {
      if (rel == "fail") throw AppError::io("disk gone");
      seen_in_body.set_value(inflight_snapshot());
      released.wait();
      return Json(rel);
    };
  });
  dispatcher_.on_sync("stat_path", [](Args&) -> SyncBody { return [] { return Json(true); }; });

  std::promise<Answer> slow;
  std::thread caller([&] { slow.set_value(call("read_text", {{"relPath", "a"}})); });
  auto inside = seen_in_body.get_future();
  ASSERT_EQ(inside.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto entries = inside.get();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "read_text");
  auto quick = call("stat_path", Json::object());
  EXPECT_TRUE(quick.ok) << "the main strand waited for the blocking body";
  release.set_value();
  caller.join();
  auto answer = slow.get_future().get();
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.value, "a");
  EXPECT_TRUE(inflight_snapshot().empty());

  auto failed = call("read_text", {{"relPath", "fail"}});
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.value, "io error: disk gone");
  auto bad = call("read_text", {{"relPath", 3}});
  EXPECT_FALSE(bad.ok);
}

// Two lanes (two pages) take turns on the main strand, one call each, whatever either
// has queued; each lane's calls run in the order they came, and an unknown name in a lane
// is answered as deliver answers it.
TEST_F(DispatcherTest, LanesTakeTurnsAndKeepTheirOrder) {
  std::vector<std::string> ran;
  dispatcher_.on_sync("stat_path", [&](Args& a) -> SyncBody {
    auto who = a.text("who");
    return [&, who] {
      ran.push_back(who);
      return Json(who);
    };
  });
  auto a = make_call_lane();
  auto b = make_call_lane();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  boost::asio::post(app_.main(), [released] { released.wait(); });
  std::promise<void> all_done;
  int left = 6;
  std::vector<std::pair<std::string, std::string>> answers;
  auto send = [&](const std::shared_ptr<CallLane>& lane, std::string name, std::string who) {
    CommandCall c;
    c.name = std::move(name);
    c.args = Json{{"who", who}};
    c.reply = [&, who](bool, Reply value) {
      answers.emplace_back(who, value.dump());
      if (--left == 0) all_done.set_value();
    };
    deliver_in_lane(dispatcher_, app_, lane, std::move(c));
  };
  for (const char* who : {"a1", "a2", "a3"}) send(a, "stat_path", who);
  send(a, "no_such_thing", "a4");
  for (const char* who : {"b1", "b2"}) send(b, "stat_path", who);
  release.set_value();
  ASSERT_EQ(all_done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(ran, (std::vector<std::string>{"a1", "b1", "a2", "b2", "a3"}));
  ASSERT_EQ(answers.size(), 6u);
  EXPECT_EQ(answers.back(), (std::pair<std::string, std::string>{"a4", "\"command no_such_thing not found\""}));
}

// A read runs beside the main strand: it answers while another page's body holds the strand
// (as a write waiting for its disk sync does), yet still after the calls its own page sent
// before it.
TEST_F(DispatcherTest, AReadRunsBesideABusyMainStrandAfterItsOwnPagesCalls) {
  std::mutex mu;
  std::vector<std::string> ran;
  auto record = [&](const std::string& who) {
    std::lock_guard lock(mu);
    ran.push_back(who);
  };
  std::promise<void> release, holding;
  std::shared_future<void> released = release.get_future().share();
  dispatcher_.on_sync("stat_path", [&](Args& a) -> SyncBody {
    auto who = a.text("who");
    return [&, who, released] {
      if (who == "slow") {
        holding.set_value();
        released.wait();
      }
      record(who);
      return Json(who);
    };
  });
  dispatcher_.on_read("list_tasks", [&](Args& a) -> SyncBody {
    auto who = a.text("who");
    return [&, who] {
      record(who);
      return Json(who);
    };
  });
  EXPECT_TRUE(dispatcher_.runs_beside("list_tasks"));
  EXPECT_FALSE(dispatcher_.runs_beside("stat_path"));
  auto writer_page = make_call_lane();
  auto reader_page = make_call_lane();
  std::map<std::string, std::promise<void>> answered;
  std::map<std::string, std::future<void>> answer;
  for (const char* who : {"slow", "r1", "a1", "r2"}) answer[who] = answered[who].get_future();
  auto send = [&](const std::shared_ptr<CallLane>& lane, std::string name, std::string who) {
    CommandCall c;
    c.name = std::move(name);
    c.args = Json{{"who", who}};
    c.reply = [&, who](bool, Reply) { answered.at(who).set_value(); };
    deliver_in_lane(dispatcher_, app_, lane, std::move(c));
  };
  send(writer_page, "stat_path", "slow");
  holding.get_future().wait();
  send(reader_page, "list_tasks", "r1");
  EXPECT_EQ(answer["r1"].wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "the read waited for the main strand";
  send(reader_page, "stat_path", "a1");
  send(reader_page, "list_tasks", "r2");
  release.set_value();
  for (const char* who : {"slow", "a1", "r2"}) {
    ASSERT_EQ(answer[who].wait_for(std::chrono::seconds(10)), std::future_status::ready) << who;
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(ran, (std::vector<std::string>{"r1", "slow", "a1", "r2"}));
}

TEST_F(DispatcherTest, NonRegisteringAsyncBody) {
  std::vector<InflightEntry> seen;
  dispatcher_.on_async("git_push", [&](Args& a) -> AsyncBody {
    auto ws = a.integer("workspaceId");
    return [&, ws]() -> boost::asio::awaitable<Json> {
      seen = inflight_snapshot();
      co_return Json(ws * 2);
    };
  });
  auto r = call("git_push", {{"workspaceId", 21}});
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.value, 42);
  EXPECT_TRUE(seen.empty());
}

TEST_F(DispatcherTest, ArgumentConvention) {
  Json last;
  dispatcher_.on_sync("browser_set_visible", [&](Args& a) -> SyncBody {
    auto tab = a.text("tabId");
    auto visible = a.flag("visible");
    auto x = a.number("x");
    return [=] { return Json{tab, visible, x}; };
  });
  dispatcher_.on_sync("code_checkpoint_file_diff", [&](Args& a) -> SyncBody {
    auto task = a.integer("taskId");
    auto ord = a.u32("userOrdinal");
    return [=] { return Json{task, ord}; };
  });
  dispatcher_.on_sync("save_clipboard_file", [&](Args& a) -> SyncBody {
    auto name = a.text("name");
    auto bytes = a.byte_list("bytes");
    return [=] { return Json(bytes.size()); };
  });
  dispatcher_.on_sync("open_files_watch_set", [&](Args& a) -> SyncBody {
    auto paths = a.text_list("paths");
    return [=] { return Json(paths); };
  });

  struct Case {
    std::string name;
    std::string cmd;
    Json args;
    bool ok;
    std::string text;  // error text, or the JSON dump of the result
  };
  const std::string prefix = "invalid args ";
  const Case cases[] = {
      {"number from integer", "browser_set_visible", {{"tabId", "t"}, {"visible", true}, {"x", 10}},
       true, R"(["t",true,10.0])"},
      {"number from fraction", "browser_set_visible",
       {{"tabId", "t"}, {"visible", false}, {"x", 10.5}}, true, R"(["t",false,10.5])"},
      {"flag given as 1", "browser_set_visible", {{"tabId", "t"}, {"visible", 1}, {"x", 1}}, false,
       "invalid args `visible` for command `browser_set_visible`: invalid type: integer `1`, "
       "expected a boolean"},
      {"missing key stops reading", "browser_set_visible", {{"visible", "nope"}}, false,
       "invalid args `tabId` for command `browser_set_visible`: command browser_set_visible "
       "missing required key tabId"},
      {"text given null", "browser_set_visible", {{"tabId", nullptr}}, false,
       "invalid args `tabId` for command `browser_set_visible`: invalid type: null, expected a "
       "string"},
      {"u32 negative", "code_checkpoint_file_diff", {{"taskId", 1}, {"userOrdinal", -1}}, false,
       "invalid args `userOrdinal` for command `code_checkpoint_file_diff`: invalid value: "
       "integer `-1`, expected u32"},
      {"u32 too large", "code_checkpoint_file_diff",
       {{"taskId", 1}, {"userOrdinal", 4294967296LL}}, false,
       "invalid args `userOrdinal` for command `code_checkpoint_file_diff`: invalid value: "
       "integer `4294967296`, expected u32"},
      {"u32 max", "code_checkpoint_file_diff", {{"taskId", -5}, {"userOrdinal", 4294967295LL}},
       true, "[-5,4294967295]"},
      {"integer as 1.0", "code_checkpoint_file_diff", {{"taskId", 1.0}, {"userOrdinal", 0}}, false,
       "invalid args `taskId` for command `code_checkpoint_file_diff`: invalid type: floating "
       "point `1.0`, expected i64"},
      {"integer beyond i64", "code_checkpoint_file_diff",
       {{"taskId", 9223372036854775808ULL}, {"userOrdinal", 0}}, false,
       "invalid args `taskId` for command `code_checkpoint_file_diff`: invalid value: integer "
       "`9223372036854775808`, expected i64"},
      {"byte 256", "save_clipboard_file", {{"name", "a"}, {"bytes", {1, 256}}}, false,
       "invalid args `bytes` for command `save_clipboard_file`: invalid value: integer `256`, "
       "expected u8"},
      {"empty bytes", "save_clipboard_file", {{"name", "a"}, {"bytes", Json::array()}}, true, "0"},
      {"text list element", "open_files_watch_set", {{"paths", {"a", 2}}}, false,
       "invalid args `paths` for command `open_files_watch_set`: invalid type: integer `2`, "
       "expected a string"},
      {"args not an object", "open_files_watch_set", Json::array(), false,
       "invalid args `paths` for command `open_files_watch_set`: command open_files_watch_set "
       "missing required key paths"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call(c.cmd, c.args);
    EXPECT_EQ(r.ok, c.ok);
    if (c.ok) EXPECT_EQ(r.value.dump(), c.text);
    else EXPECT_EQ(r.value, c.text);
  }
}

// A NUL in a path or id would reach the system cut short while checks and the store see
// the whole text: every reader refuses it, wherever in the argument it sits.
TEST_F(DispatcherTest, TextWithNulIsRefusedByEveryReader) {
  dispatcher_.on_sync("open_workspace", [&](Args& a) -> SyncBody {
    auto path = a.text("path");
    auto title = a.opt_text("title");
    return [=] { return Json(path); };
  });
  dispatcher_.on_sync("open_files_watch_set", [&](Args& a) -> SyncBody {
    auto paths = a.text_list("paths");
    return [=] { return Json(paths); };
  });
  dispatcher_.on_sync("set_env_vars", [&](Args& a) -> SyncBody {
    auto list = a.value("list");
    auto extra = a.opt_value("extra");
    return [=] { return list; };
  });
  const std::string nul("a\0b", 3);
  const std::string refused = "invalid value: a string with a NUL character, expected text without NUL";
  struct Case {
    const char* name;
    std::string cmd;
    Json args;
    std::string key;  // empty: accepted
  };
  const Case cases[] = {
      {"path with NUL", "open_workspace", {{"path", "/tmp/real" + std::string(1, '\0') + "/../../etc"}}, "path"},
      {"NUL alone", "open_workspace", {{"path", std::string(1, '\0')}}, "path"},
      {"optional text", "open_workspace", {{"path", "/tmp"}, {"title", nul}}, "title"},
      {"plain path", "open_workspace", {{"path", "/tmp/a\\0b"}}, ""},
      {"list element", "open_files_watch_set", {{"paths", {"/a", nul}}}, "paths"},
      {"deep in a record", "set_env_vars", {{"list", {{{"key", "K"}, {"value", {{"x", {nul}}}}}}}}, "list"},
      {"in a record key", "set_env_vars", {{"list", {{{nul, 1}}}}}, "list"},
      {"optional record", "set_env_vars", {{"list", Json::array()}, {"extra", {nul}}}, "extra"},
      {"record without NUL", "set_env_vars", {{"list", {{{"key", "K"}, {"value", "v"}}}}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call(c.cmd, c.args);
    if (c.key.empty()) {
      EXPECT_TRUE(r.ok) << r.value;
    } else {
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.value, "invalid args `" + c.key + "` for command `" + c.cmd + "`: " + refused);
    }
  }
}

TEST_F(DispatcherTest, BytesPayloadAndMissingState) {
  struct Missing {};
  dispatcher_.on_sync("stat_path", [&](Args& a) -> SyncBody {
    auto p = a.text("absPath");
    return [=] { return Json(p); };
  });
  dispatcher_.on_sync("get_voice_settings", [&](Args& a) -> SyncBody {
    a.state<Missing>("state");
    return [] { return Json(); };
  });
  auto promise = std::make_shared<std::promise<Answer>>();
  dispatcher_.deliver({"stat_path", Json(), std::string("\x01\x02", 2),
                       [promise](bool ok, Reply v) { promise->set_value({ok, v.value()}); }});
  auto r = promise->get_future().get();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value,
            "invalid args `absPath` for command `stat_path`: command stat_path has an argument "
            "with key absPath but the call sent a bytes payload");

  auto s = call("get_voice_settings", Json::object());
  EXPECT_FALSE(s.ok);
  EXPECT_EQ(s.value, "state not managed for field `state` on command `get_voice_settings`");
}

TEST(DispatcherSetup, RegisteringWrongModeOrUnknownNameIsAProgrammingError) {
  boost::asio::io_context io;
  testkit::NullSink sink;
  App app(io, sink);
  Dispatcher d(app);
  EXPECT_THROW(d.on_async("list_tasks", [](Args&) -> AsyncBody { return {}; }), std::logic_error);
  EXPECT_THROW(d.on_sync("no_such_command", [](Args&) -> SyncBody { return {}; }),
               std::logic_error);
}

}  // namespace
}  // namespace tw::dispatch
