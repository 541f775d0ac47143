#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "store/bots.h"
#include "store/db.h"
#include "store/test_support.h"

namespace tw::store {
namespace {

using testing::rows;
using testing::StoreTest;

std::string display(const std::function<void()>& f) {
  try {
    f();
  } catch (const AppError& e) {
    return e.what();
  }
  return "(no error)";
}

std::string file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(BotCredentials, StrictTextForm) {
  const WechatCredentials wechat{"t", "https://ilink", "b", "u"};
  struct Case {
    const char* name;
    const char* text;
    std::optional<BotCredentials> expect;  // none: the reading fails
  };
  const Case cases[] = {
      {"kind last", R"({"token":"t","base_url":"https://ilink","ilink_bot_id":"b","ilink_user_id":"u","kind":"wechat"})",
       wechat},
      {"a key of no meaning", R"({"kind":"wechat","token":"t","base_url":"https://ilink","ilink_bot_id":"b","ilink_user_id":"u","x":[1]})",
       wechat},
      {"white space after", "{\"kind\":\"feishu\",\"app_id\":\"a\",\"app_secret\":\"s\"}\n ",
       FeishuCredentials{"a", "s"}},
      {"member missing", R"({"kind":"wechat","token":"t","base_url":"","ilink_bot_id":"b"})", std::nullopt},
      {"another kind", R"({"kind":"slack","token":"t"})", std::nullopt},
      {"kind in capitals", R"({"kind":"Feishu","app_id":"a","app_secret":"s"})", std::nullopt},
      {"kind missing", R"({"app_id":"a","app_secret":"s"})", std::nullopt},
      {"kind twice", R"({"kind":"feishu","kind":"feishu","app_id":"a","app_secret":"s"})", std::nullopt},
      {"member twice", R"({"kind":"wechat","token":"t","token":"t","base_url":"","ilink_bot_id":"","ilink_user_id":""})",
       std::nullopt},
      {"member as a number", R"({"kind":"feishu","app_id":5,"app_secret":"s"})", std::nullopt},
      {"not an object", R"(["feishu","a","s"])", std::nullopt},
      {"trailing text", R"({"kind":"feishu","app_id":"a","app_secret":"s"} x)", std::nullopt},
      {"empty object", "{}", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.expect) {
      EXPECT_EQ(bot_credentials_from_json(c.text), *c.expect);
    } else {
      EXPECT_THROW(bot_credentials_from_json(c.text), json::Error);
    }
  }
  EXPECT_EQ(bot_credentials_to_json(FeishuCredentials{"a", "s\"q"}),
            R"({"kind":"feishu","app_id":"a","app_secret":"s\"q"})");
  EXPECT_EQ(bot_credentials_to_json(wechat),
            R"({"kind":"wechat","token":"t","base_url":"https://ilink","ilink_bot_id":"b","ilink_user_id":"u"})");
}

TEST_F(StoreTest, BotIdsAndPlacesAreUniqueWithinOneMillisecond) {
  auto h = open();
  auto c = h.lock();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now_.time_since_epoch()).count();
  const std::string base = "bot-" + std::to_string(ms);
  BotRecord first = create_bot(*c, BotKind::kFeishu);
  BotRecord second = create_bot(*c, BotKind::kWechat);
  BotRecord third = create_bot(*c, BotKind::kWechat);
  EXPECT_EQ(first, (BotRecord{base, BotKind::kFeishu, "新机器人", true, ReplyGranularity::kStandard, false, 0}));
  EXPECT_EQ(second.id, base + "-1");
  EXPECT_EQ(third.id, base + "-2");
  EXPECT_EQ(second.sort_order, 1);
  EXPECT_EQ(rows(*c, "SELECT created_at = updated_at, created_at, bound_at FROM bots WHERE id = '" + base + "'"),
            std::vector<std::string>{"1|2024-05-01T10:00:00+00:00|NULL"});

  // Gaps stay; equal places list by creation time.
  exec(*c, "UPDATE bots SET sort_order = 5 WHERE id = '" + third.id + "'");
  exec(*c, "UPDATE bots SET sort_order = 0, created_at = '2024-04-01T00:00:00+00:00' WHERE id = '" + second.id + "'");
  now_ += std::chrono::milliseconds(7);
  BotRecord fourth = create_bot(*c, BotKind::kWechat);
  EXPECT_EQ(fourth.id, "bot-" + std::to_string(ms + 7));
  EXPECT_EQ(fourth.sort_order, 6);
  std::vector<std::string> ids;
  for (const BotRecord& b : list_bots(*c)) ids.push_back(b.id);
  EXPECT_EQ(ids, (std::vector<std::string>{second.id, first.id, third.id, fourth.id}));
  EXPECT_EQ(bot_record_json(first).dump(),
            R"({"id":")" + base + R"(","kind":"feishu","name":"新机器人","enabled":true,"replyGranularity":"standard","bound":false,"sortOrder":0})");
}

TEST_F(StoreTest, BotRowsMapWithTheirTwoFallbacks) {
  auto h = open();
  auto c = h.lock();
  struct Case {
    const char* name;
    const char* values;  // kind, name, enabled, reply_granularity, credentials, sort_order
    std::optional<BotRecord> expect;  // none: the row does not map
  };
  const Case cases[] = {
      {"kind in capitals", "'Feishu', 'n', 1, 'full', NULL, 3",
       BotRecord{"x", BotKind::kWechat, "n", true, ReplyGranularity::kFull, false, 3}},
      {"empty kind, level in capitals", "'', 'n', 0, 'FULL', NULL, 0",
       BotRecord{"x", BotKind::kWechat, "n", false, ReplyGranularity::kStandard, false, 0}},
      {"credentials that hold anything", "'feishu', 'n', 2, 'standard', '{}', -1",
       BotRecord{"x", BotKind::kFeishu, "n", true, ReplyGranularity::kStandard, true, -1}},
      {"a blob for the name", "'wechat', x'41', 1, 'standard', NULL, 0", std::nullopt},
      {"a blob for the kind", "x'77', 'n', 1, 'standard', NULL, 0", std::nullopt},
      {"text for enabled", "'wechat', 'n', 'yes', 'standard', NULL, 0", std::nullopt},
      {"invalid UTF-8 name", "'wechat', CAST(x'ff' AS TEXT), 1, 'standard', NULL, 0", std::nullopt},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    exec(*c, "DELETE FROM bots");
    exec(*c, std::string("INSERT INTO bots (id, kind, name, enabled, reply_granularity, credentials, sort_order, "
                            "created_at, updated_at) VALUES ('x', ") +
                    k.values + ", 't', 't')");
    if (k.expect) {
      EXPECT_EQ(get_bot(*c, "x"), *k.expect);
      EXPECT_EQ(list_bots(*c), std::vector<BotRecord>{*k.expect});
    } else {
      EXPECT_EQ(display([&] { get_bot(*c, "x"); }), "not found: bot x");
      EXPECT_THROW(
          try { list_bots(*c); } catch (const AppError& e) {
            EXPECT_EQ(e.kind(), AppError::Kind::kIo);
            throw;
          },
          AppError);
    }
  }
}

TEST_F(StoreTest, BotChangesNameTheMissingBot) {
  auto h = open();
  auto c = h.lock();
  BotRecord b = create_bot(*c, BotKind::kWechat);
  now_ += std::chrono::seconds(1);
  rename_bot(*c, b.id, "  客服\u3000 ");
  EXPECT_EQ(get_bot(*c, b.id).name, "客服");
  EXPECT_EQ(rows(*c, "SELECT updated_at FROM bots"), std::vector<std::string>{"2024-05-01T10:00:01+00:00"});
  EXPECT_EQ(display([&] { rename_bot(*c, b.id, " \t\u3000"); }), "invalid input: 机器人名称不能为空");
  EXPECT_EQ(get_bot(*c, b.id).name, "客服");
  set_bot_enabled(*c, b.id, false);
  set_bot_reply_granularity(*c, b.id, ReplyGranularity::kFull);
  EXPECT_EQ(get_bot(*c, b.id), (BotRecord{b.id, BotKind::kWechat, "客服", false, ReplyGranularity::kFull, false, 0}));

  const std::function<void()> ops[] = {
      [&] { get_bot(*c, "nope"); },
      [&] { rename_bot(*c, "nope", "a"); },
      [&] { set_bot_enabled(*c, "nope", true); },
      [&] { set_bot_reply_granularity(*c, "nope", ReplyGranularity::kStandard); },
      [&] { set_bot_credentials(*c, "nope", FeishuCredentials{"a", "s"}); },
      [&] { clear_bot_credentials(*c, "nope"); },
      [&] { get_bot_credentials(*c, "nope"); },
      [&] { delete_bot(*c, "nope"); },
  };
  for (const auto& op : ops) EXPECT_EQ(display(op), "not found: bot nope");

  // Sessions are not the bot's: they stay.
  set_bot_session_activated(*c, b.id, "u1", true);
  delete_bot(*c, b.id);
  EXPECT_EQ(list_bots(*c), std::vector<BotRecord>{});
  EXPECT_TRUE(get_bot_session(*c, b.id, "u1").has_value());
}

TEST_F(StoreTest, BotCredentialsAreSealedAndReadStrictly) {
  const std::string token = "tok-SECRET-4711";
  std::string id;
  {
    auto h = open();
    auto c = h.lock();
    id = create_bot(*c, BotKind::kWechat).id;
    EXPECT_EQ(get_bot_credentials(*c, id), std::nullopt);
    now_ += std::chrono::seconds(2);
    set_bot_wechat_credentials(*c, id, token, "https://ilink.example", "bot@im", "");
    // Another kind's credentials are not refused for the row's kind.
    std::string other = create_bot(*c, BotKind::kWechat).id;
    set_bot_credentials(*c, other, FeishuCredentials{"cli_1", "app-secret-9"});
    EXPECT_EQ(get_bot_credentials(*c, other), BotCredentials(FeishuCredentials{"cli_1", "app-secret-9"}));
    EXPECT_EQ(get_bot_credentials(*c, id),
              BotCredentials(WechatCredentials{token, "https://ilink.example", "bot@im", ""}));
    EXPECT_EQ(rows(*c, "SELECT substr(credentials, 1, 7), bound_at, updated_at FROM bots WHERE id = '" + id + "'"),
              std::vector<std::string>{"sealed:|2024-05-01T10:00:02+00:00|2024-05-01T10:00:02+00:00"});
    EXPECT_TRUE(get_bot(*c, id).bound);
  }
  std::string bytes = file_bytes(db_file_);
  EXPECT_EQ(bytes.find(token), std::string::npos);
  EXPECT_EQ(bytes.find("app-secret-9"), std::string::npos);

  auto h = open();
  auto c = h.lock();
  struct Case {
    const char* name;
    const char* column;
    std::string expect;  // the start of the failure's display text, or "" for a value
  };
  const Case cases[] = {
      {"plain value of an earlier version",
       R"('{"kind":"feishu","app_id":"a","app_secret":"s"}')", ""},
      {"empty object", "'{}'", "io error: missing field `kind` at line 1 column 2"},
      {"sealed, but not an object", "'sealed:]1['", "io error: invalid type: sequence, expected internally tagged enum BotCredentials at line 1"},
      {"sealed under another key", "'foreign:xyz'", "io error: bot credentials cannot be unsealed on this installation"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    exec(*c, std::string("UPDATE bots SET credentials = ") + k.column + " WHERE id = '" + id + "'");
    if (k.expect.empty()) {
      EXPECT_EQ(get_bot_credentials(*c, id), BotCredentials(FeishuCredentials{"a", "s"}));
    } else {
      EXPECT_EQ(display([&] { get_bot_credentials(*c, id); }).substr(0, k.expect.size()), k.expect);
    }
    EXPECT_TRUE(get_bot(*c, id).bound);
  }
  now_ += std::chrono::seconds(1);
  clear_bot_credentials(*c, id);
  EXPECT_EQ(get_bot_credentials(*c, id), std::nullopt);
  EXPECT_EQ(rows(*c, "SELECT credentials, bound_at, updated_at FROM bots WHERE id = '" + id + "'"),
            std::vector<std::string>{"NULL|NULL|2024-05-01T10:00:03+00:00"});
}

TEST_F(StoreTest, ConvertedLegacyBotStaysUnboundAfterARestart) {
  const std::string token = "legacy-token-0451";
  {
    auto h = open();
    auto c = h.lock();
    exec(*c,
            "INSERT INTO bots (id, kind, name, bot_token, base_url, ilink_bot_id, created_at, updated_at) VALUES "
            "('old', 'wechat', 'B', '" + token + "', NULL, 'ib', 't', 't'), "
            "('kept', 'wechat', 'K', 'other-token', 'https://x', 'i', 't', 't')");
    exec(*c, "UPDATE bots SET credentials = 'sealed:}{' WHERE id = 'kept'");
  }
  for (int start = 0; start < 3; ++start) {
    SCOPED_TRACE(start);
    auto h = open();
    auto c = h.lock();
    if (start == 0) {
      EXPECT_EQ(get_bot_credentials(*c, "old"), BotCredentials(WechatCredentials{token, "", "ib", ""}));
      // A row that already had credentials is not converted.
      EXPECT_EQ(rows(*c, "SELECT bot_token FROM bots WHERE id = 'kept'"), std::vector<std::string>{"other-token"});
      clear_bot_credentials(*c, "kept");
      clear_bot_credentials(*c, "old");
    }
    EXPECT_EQ(rows(*c, "SELECT id, credentials, bot_token, base_url, ilink_bot_id, ilink_user_id FROM bots ORDER BY id"),
              (std::vector<std::string>{"kept|NULL|NULL|NULL|NULL|NULL", "old|NULL|NULL|NULL|NULL|NULL"}));
    EXPECT_FALSE(get_bot(*c, "old").bound);
  }
  EXPECT_EQ(file_bytes(db_file_).find(token), std::string::npos);
}

TEST_F(StoreTest, BotSessionsCreateTheirRowOnFirstWrite) {
  auto h = open();
  auto c = h.lock();
  exec(*c, "INSERT INTO workspaces (id, name, path, git_detected, created_at, last_opened_at) VALUES (1, 'w', '/w', 0, 't', 't')");
  exec(*c, "INSERT INTO tasks (id, workspace_id, title, created_at, updated_at) VALUES "
              "(5, 1, 'a', 't', 't'), (7, 1, 'b', 't', 't')");
  EXPECT_EQ(get_bot_session(*c, "b", "u"), std::nullopt);
  EXPECT_EQ(rows(*c, "SELECT COUNT(*) FROM bot_sessions"), std::vector<std::string>{"0"});

  set_bot_session_task(*c, "b", "u", 5);
  EXPECT_EQ(get_bot_session(*c, "b", "u"), (BotSession{"b", "u", std::nullopt, 5, false, std::nullopt}));
  set_bot_session_workspace(*c, "b", "u", 1);
  set_bot_session_activated(*c, "b", "u", true);
  set_bot_session_context_token(*c, "b", "u", std::string("ctx"));
  EXPECT_EQ(get_bot_session(*c, "b", "u"), (BotSession{"b", "u", 1, 5, true, std::string("ctx")}));
  ensure_bot_session(*c, "b", "u");  // an existing row is left alone
  EXPECT_EQ(get_bot_session(*c, "b", "u"), (BotSession{"b", "u", 1, 5, true, std::string("ctx")}));

  set_bot_session_task(*c, "b", "v", 7);
  set_bot_session_task(*c, "ghost-bot", "w", 5);  // no such bot: still written
  std::vector<BotSessionTask> tasks = list_bot_session_tasks(*c);
  std::sort(tasks.begin(), tasks.end(), [](auto& a, auto& b) { return a.user_id < b.user_id; });
  EXPECT_EQ(tasks, (std::vector<BotSessionTask>{{5, "b", "u"}, {7, "b", "v"}, {5, "ghost-bot", "w"}}));

  set_bot_session_task(*c, "b", "u", std::nullopt);
  exec(*c, "DELETE FROM tasks WHERE id = 7");
  exec(*c, "DELETE FROM workspaces WHERE id = 1");
  EXPECT_EQ(list_bot_session_tasks(*c), std::vector<BotSessionTask>{});
  EXPECT_EQ(get_bot_session(*c, "b", "v"), (BotSession{"b", "v", std::nullopt, std::nullopt, false, std::nullopt}));
  EXPECT_EQ(get_bot_session(*c, "b", "u")->current_workspace_id, std::nullopt);
}

TEST_F(StoreTest, ReplyLevelFallsBackToTheBot) {
  auto h = open();
  auto c = h.lock();
  std::string bot = create_bot(*c, BotKind::kWechat).id;
  set_bot_reply_granularity(*c, bot, ReplyGranularity::kFull);
  struct Step {
    const char* name;
    std::function<void()> change;
    std::string expect;  // "standard", "full" or the error's display text
  };
  const Step steps[] = {
      {"no session row", [] {}, "full"},
      {"own level", [&] { set_bot_session_granularity(*c, bot, "u", ReplyGranularity::kStandard); }, "standard"},
      {"own level cleared", [&] { set_bot_session_granularity(*c, bot, "u", std::nullopt); }, "full"},
      {"stored in capitals", [&] { exec(*c, "UPDATE bot_sessions SET reply_granularity = 'FULL'"); }, "standard"},
      {"bot gone, own level set", [&] { delete_bot(*c, bot); }, "standard"},
      {"bot gone, no own level", [&] { exec(*c, "UPDATE bot_sessions SET reply_granularity = NULL"); },
       "not found: bot " + bot},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    s.change();
    std::string got;
    try {
      got = to_wire(get_bot_session_granularity(*c, bot, "u"));
    } catch (const AppError& e) {
      got = e.what();
    }
    EXPECT_EQ(got, s.expect);
  }
}

}  // namespace
}  // namespace tw::store
