#include "features/share/share.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <sstream>

#include "support/share_server.h"
#include "support/testkit.h"

namespace tw::share {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testkit::FakeShareServer;

const std::string kKey = "test-share-key-0123456789abcdef";

// ---------------------------------------------------------------------------------------
// Pure rules

TEST(ShareConfig, EffectiveUrlAndKey) {
  testkit::TempDir config("tw-share-config");
  testkit::ScopedEnv env("XDG_CONFIG_HOME", config.path().string());
  struct Case {
    const char* url;
    const char* key;
    std::string want_url, want_key;
  };
  const Case builtin[] = {
      {"", "", "https://share.tarnwheel.dev", "tarnwheel-share-builtin-key-bc418e3ce87b386f12ed1f4cf264eccd"},
      {"  ", " \t", "https://share.tarnwheel.dev", "tarnwheel-share-builtin-key-bc418e3ce87b386f12ed1f4cf264eccd"},
      {" https://mine.example/// ", "  k1  ", "https://mine.example", "k1"},
      {"http://127.0.0.1:9/", "k", "http://127.0.0.1:9", "k"},
  };
  for (const auto& c : builtin) {
    SCOPED_TRACE(c.url);
    store::ShareConfig s{c.url, c.key};
    EXPECT_EQ(effective_share_server_url(s), c.want_url);
    EXPECT_EQ(effective_share_access_key(s), c.want_key);
  }
  // The deployment may name its own server and key.
  testkit::write_file(config.path() / "com.tarnwheel.desktop" / "deployment.json",
                      R"({"shareServerUrl":"https://share.corp.example/","shareAccessKey":"corp-key"})");
  EXPECT_EQ(effective_share_server_url({"", ""}), "https://share.corp.example");
  EXPECT_EQ(effective_share_access_key({"", ""}), "corp-key");
  EXPECT_EQ(effective_share_access_key({"", "mine"}), "mine");
}

TEST(ShareText, CutsCountCodePoints) {
  const std::string a200(200, 'a'), a201(201, 'a');
  std::string emoji200;
  for (int i = 0; i < 200; ++i) emoji200 += "😀";
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {a200, a200},
      {a201, std::string(199, 'a') + "…"},
      {emoji200, emoji200},
      {emoji200 + "字", emoji200.substr(0, 199 * 4) + "…"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(truncate_with_ellipsis(in, 200), want);
}

TEST(ShareSigning, Rfc4231VectorsAndAFixedRequest) {
  auto bytes = [](size_t n, unsigned char b) { return std::string(n, static_cast<char>(b)); };
  const std::tuple<std::string, std::string, std::string> vectors[] = {
      {bytes(20, 0x0b), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {bytes(20, 0xaa), bytes(50, 0xdd), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      // A key longer than the block is hashed first.
      {bytes(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& [key, msg, mac] : vectors) EXPECT_EQ(hmac_sha256_hex(key, msg), mac);

  const std::string body = R"({"deleteToken":"t"})";
  const std::string sig = share_sign_request("k", 1700000000, "delete", "/api/shares/d/s", body, "d");
  EXPECT_EQ(sig, hmac_sha256_hex("k", "1700000000\nDELETE\n/api/shares/d/s\n" + sha256_hex(body) + "\nd"));
  EXPECT_EQ(sig, "697848a1ef4e296eb87ed98ed72d8d40783a9b930de199a21e5fc3e79ba1e769");  // Python's hmac
  // Every signed part matters.
  EXPECT_NE(sig, share_sign_request("k", 1700000001, "DELETE", "/api/shares/d/s", body, "d"));
  EXPECT_NE(sig, share_sign_request("k", 1700000000, "POST", "/api/shares/d/s", body, "d"));
  EXPECT_NE(sig, share_sign_request("k", 1700000000, "DELETE", "/api/shares/d/t", body, "d"));
  EXPECT_NE(sig, share_sign_request("k", 1700000000, "DELETE", "/api/shares/d/s", body + " ", "d"));
  EXPECT_NE(sig, share_sign_request("k", 1700000000, "DELETE", "/api/shares/d/s", body, "e"));
  EXPECT_NE(sig, share_sign_request("K", 1700000000, "DELETE", "/api/shares/d/s", body, "d"));

  EXPECT_EQ(share_timestamp(std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000999))),
            1700000000u);
  try {
    share_timestamp(std::chrono::system_clock::time_point(std::chrono::seconds(-5)));
    ADD_FAILURE() << "a clock before 1970 signed a request";
  } catch (const AppError& e) {
    EXPECT_EQ(e.text(), "系统时钟早于 1970");
  }
}

TEST(ShareMessages, StrictReaderAndSortedWriter) {
  auto read = [](const std::string& text) { return json::read_text(text, read_share_messages); };
  auto error = [&](const std::string& text) {
    try {
      read(text);
    } catch (const json::Error& e) {
      return e.message();
    }
    return std::string("(read)");
  };
  EXPECT_EQ(error(R"([{"text":"x"}])"), "missing field `role`");
  EXPECT_EQ(error(R"([{"role":"user","role":"user","text":"x"}])"), "duplicate field `role`");
  EXPECT_EQ(error(R"([{"role":"user","text":5}])"), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(error(R"(["x"])"), "invalid type: string \"x\", expected struct ShareMessage");
  EXPECT_EQ(error(R"([{"role":"tool","text":"","tool":{"name":"Read"}}])"), "missing field `status`");
  EXPECT_EQ(error(R"([{"role":"tool","text":"","tool":7}])"), "invalid type: integer `7`, expected struct ShareToolPayload");
  EXPECT_EQ(error(R"([{"role":"tool","text":"","tool":{"name":"R","status":"ok","summary":[1]}}])"),
            "invalid type: integer `1`, expected struct ShareToolSummaryPart");

  std::vector<ShareMessage> m = read(
      R"([{"id":9,"text":"hi","role":"user"},{"role":"assistant","text":"a","tool":null},)"
      R"({"role":"tool","text":"","tool":{"status":"ok","name":"Edit","target":"a.cpp","summary":[{"tone":"ok","text":"+2"}]}},)"
      R"({"role":"tool","text":"","tool":{"status":"err","name":"Bash","summary":[]}}])");
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(share_build_payload(3, m, "标题", true, "ws"),
            R"({"expiresInDays":3,"messages":[{"role":"user","text":"hi"},{"role":"assistant","text":"a"},)"
            R"({"role":"tool","text":"","tool":{"name":"Edit","status":"ok","summary":[{"text":"+2","tone":"ok"}],"target":"a.cpp"}},)"
            R"({"role":"tool","text":"","tool":{"name":"Bash","status":"err","summary":[]}}],)"
            R"("taskTitle":"标题","withPassword":true,"workspaceName":"ws"})");
}

TEST(ShareReplies, StrictCreateReply) {
  auto error = [](const std::string& body) {
    try {
      read_create_reply(body);
    } catch (const AppError& e) {
      return e.text();
    }
    return std::string("(read)");
  };
  const std::string ok = R"({"shareId":"s1","deviceId":"d1","url":"https://x/s1","deleteToken":"t","expiresAt":99})";
  CreateShareResp r = read_create_reply(ok);
  EXPECT_EQ(r.share_id, "s1");
  EXPECT_EQ(r.expires_at, 99);
  EXPECT_EQ(r.password, std::nullopt);
  EXPECT_EQ(read_create_reply(R"({"shareId":"s","deviceId":"d","url":"u","deleteToken":"t","expiresAt":1,"password":null})").password,
            std::nullopt);
  const std::string p = "share:server 响应解析失败: ";
  EXPECT_EQ(error("oops").substr(0, p.size()), p);
  EXPECT_EQ(error("").substr(0, p.size()), p);
  EXPECT_EQ(error(R"({"shareId":"s","deviceId":"d","url":"u","deleteToken":"t","expiresAt":1.5})").substr(0, p.size()), p);
  EXPECT_NE(error(R"({"shareId":"s","deviceId":"d","url":"u","expiresAt":1})").find("missing field `deleteToken`"),
            std::string::npos);
  for (const char* id : {"a/b", "a?b", "a#b", "a%2F", "a b", "a\\u0001b", ""}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(error(std::string(R"({"shareId":")") + id + R"(","deviceId":"d","url":"u","deleteToken":"t","expiresAt":1})")
                  .substr(0, p.size()),
              p);
  }
}

// ---------------------------------------------------------------------------------------
// Device identity

TEST(ShareDevice, MachineIdThenStoredFallback) {
  testkit::TempDir data("tw-share-dev");
  auto st = testkit::open_state(data.path());
  auto c = st->db->lock();
  const fs::path machine = data.path() / "machine-id";
  const fs::path none = data.path() / "absent";
  auto expected = [](const std::string& uid) { return sha256_hex("tarnwheel-share:" + uid).substr(0, 16); };

  testkit::write_file(machine, "  4c4c4544004c3510804bb7c04f4e4d32\n");
  EXPECT_EQ(share_device_id(*c, {none, machine}), expected("4c4c4544004c3510804bb7c04f4e4d32"));
  EXPECT_EQ(store::get_setting(*c, "share_device_fallback_uid"), std::nullopt);  // neither read nor written

  testkit::write_file(machine, "   \n");  // blank: the next source
  store::set_setting(*c, "share_device_fallback_uid", "   ");
  std::string made = share_device_id(*c, {machine});
  std::optional<std::string> uid = store::get_setting(*c, "share_device_fallback_uid");
  ASSERT_TRUE(uid);
  EXPECT_EQ(uid->size(), 36u);
  EXPECT_EQ((*uid)[14], '4');
  EXPECT_EQ(made, expected(*uid));
  EXPECT_EQ(made.size(), 16u);
  EXPECT_EQ(share_device_id(*c, {machine}), made);  // stable
  store::set_setting(*c, "share_device_fallback_uid", " my-uid ");
  EXPECT_EQ(share_device_id(*c, {}), expected("my-uid"));
}

// ---------------------------------------------------------------------------------------
// Commands against the fake server

struct ShareCommands : ::testing::Test {
  ShareCommands() : runner(sink) {
    st = testkit::open_state(data.path());
    runner.app().manage(st);
    testkit::write_file(data.path() / "machine-id", "machine-1");
    ShareHooks hooks;
    hooks.machine_id_files = {data.path() / "machine-id"};
    hooks.timeout = std::chrono::milliseconds(1500);
    register_commands(runner.dispatcher(), hooks);
    runner.ok("share_config_set", {{"config", {{"serverUrl", server.url() + "/"}, {"accessKey", " " + kKey + " "}}}});
  }
  std::string device() { return sha256_hex("tarnwheel-share:machine-1").substr(0, 16); }
  Json create_args(int days = 1, Json messages = Json::array({{{"role", "user"}, {"text", "hi"}}})) {
    return {{"taskId", 7},          {"workspaceName", "ws"}, {"taskTitle", "title"},
            {"expiresInDays", days}, {"messages", messages}, {"withPassword", false}};
  }
  static std::string reply(const std::string& id, const std::string& extra = "") {
    return R"({"shareId":")" + id + R"(","deviceId":"srv-dev","url":"https://share.example/)" + id +
           R"(","deleteToken":"secret-token-)" + id + R"(","expiresAt":2000000000)" + extra + "}";
  }

  FakeShareServer server{kKey};
  testkit::TempDir data{"tw-share"};
  testkit::NullSink sink;
  testkit::CommandRunner runner;
  std::shared_ptr<state::AppState> st;
};

TEST_F(ShareCommands, ConfigIsStoredTrimmedWithTheKeySealed) {
  EXPECT_EQ(runner.ok_wire("share_config_get", Json::object()),
            R"({"serverUrl":")" + server.url() + R"(/","accessKey":")" + kKey + R"("})");
  EXPECT_EQ(store::get_setting(*st->db->lock(), "share_access_key"), "sealed:" + kKey);
  // A plain key stored by an earlier version still reads.
  store::set_setting(*st->db->lock(), "share_access_key", "plain-key");
  EXPECT_EQ(runner.ok("share_config_get", Json::object())["accessKey"], "plain-key");
  EXPECT_EQ(runner.err("share_config_set", {{"config", {{"serverUrl", "x"}}}}),
            "invalid args `config` for command `share_config_set`: missing field `accessKey`");
}

TEST_F(ShareCommands, CreateListRevoke) {
  server.script({{201, reply("s1", R"(,"password":"pw")")}});
  Json made = runner.ok("share_create", create_args(3));
  ASSERT_EQ(server.seen().size(), 1u);
  FakeShareServer::Seen sent = server.seen()[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.path, "/api/shares");
  EXPECT_TRUE(sent.signature_ok);
  EXPECT_EQ(sent.headers["x-device-id"], device());
  EXPECT_EQ(sent.headers["content-type"], "application/json");
  EXPECT_EQ(sent.body,
            R"({"expiresInDays":3,"messages":[{"role":"user","text":"hi"}],"taskTitle":"title","withPassword":false,"workspaceName":"ws"})");
  EXPECT_EQ(made["shareId"], "s1");
  EXPECT_EQ(made["deviceId"], "srv-dev");
  EXPECT_EQ(made["password"], "pw");
  EXPECT_EQ(made["messageCount"], 1);
  EXPECT_FALSE(made.contains("deleteToken"));

  server.script({{200, reply("s2")}});
  runner.ok("share_create", create_args());
  Json list = runner.ok("share_list", Json::object());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1]["password"], nullptr);
  EXPECT_EQ(runner.ok_wire("share_list", Json::object()).find("secret-token"), std::string::npos);
  // The token is sealed in its row.
  EXPECT_EQ(store::get_share(*st->db->lock(), "s1")->delete_token, "secret-token-s1");

  // 401 keeps the record; 404 revokes it.
  server.script({{401, ""}});
  EXPECT_EQ(runner.err("share_revoke", {{"shareId", "s1"}}), "io error: share:unauthorized");
  EXPECT_EQ(runner.ok("share_list", Json::object()).size(), 2u);
  server.script({{404, "gone"}});
  EXPECT_EQ(runner.ok("share_revoke", {{"shareId", "s1"}}), Json(nullptr));
  FakeShareServer::Seen revoke = server.seen().back();
  EXPECT_EQ(revoke.method, "DELETE");
  EXPECT_EQ(revoke.path, "/api/shares/srv-dev/s1");  // the record's device id, not ours
  EXPECT_EQ(revoke.headers["x-device-id"], "srv-dev");
  EXPECT_EQ(revoke.body, R"({"deleteToken":"secret-token-s1"})");
  EXPECT_TRUE(revoke.signature_ok);
  list = runner.ok("share_list", Json::object());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["shareId"], "s2");
  EXPECT_TRUE(store::get_share(*st->db->lock(), "s1")->revoked_at);

  EXPECT_EQ(runner.err("share_revoke", {{"shareId", "nope"}}), "io error: share:not_found");
  EXPECT_EQ(runner.ok("share_clear_record", {{"shareId", "s1"}}), Json(nullptr));
  EXPECT_EQ(store::get_share(*st->db->lock(), "s1"), std::nullopt);
  EXPECT_EQ(runner.ok("share_clear_record", {{"shareId", "nope"}}), Json(nullptr));
}

TEST_F(ShareCommands, StatusesAndRepliesMapToTheShareErrors) {
  struct Case {
    FakeShareServer::Answer answer;
    std::string error;
  };
  const Case cases[] = {
      {{401, "{}"}, "io error: share:unauthorized"},
      {{429, ""}, "io error: share:rate_limited"},
      {{404, ""}, "io error: share:not_found"},
      {{500, "oops"}, "io error: share:server 500 Internal Server Error oops"},
      {{503, ""}, "io error: share:server 503 Service Unavailable "},
      {{599, "x"}, "io error: share:server 599 <unknown status code> x"},
      {{204, ""}, "io error: share:server 响应解析失败: "},
      {{200, R"({"shareId":"s","deviceId":"d","url":"u","deleteToken":"t","expiresAt":1.5})"},
       "io error: share:server 响应解析失败: "},
      {{200, reply("a/b")}, "io error: share:server 响应解析失败: "},
      {{200, reply("late"), std::chrono::milliseconds(2500)}, "io error: share:network "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    server.script({c.answer});
    std::string e = runner.err("share_create", create_args());
    EXPECT_EQ(e.substr(0, c.error.size()), c.error) << e;
  }
  EXPECT_TRUE(runner.ok("share_list", Json::object()).empty());
}

TEST_F(ShareCommands, RefusalsBeforeAnythingIsSent) {
  for (int days = 0; days <= 8; ++days) {
    SCOPED_TRACE(days);
    server.script({{200, reply("d" + std::to_string(days))}});
    testkit::Answer a = runner.call("share_create", create_args(days));
    if (days == 1 || days == 3 || days == 7) {
      EXPECT_TRUE(a.ok);
    } else {
      EXPECT_EQ(a.value, "io error: share:invalid expiresInDays");
    }
  }
  const size_t sent = server.seen().size();
  EXPECT_EQ(sent, 3u);
  EXPECT_EQ(runner.err("share_create", create_args(2, Json::array())), "io error: share:invalid expiresInDays");
  EXPECT_EQ(runner.err("share_create", create_args(1, Json::array())), "io error: share:invalid empty messages");
  EXPECT_EQ(runner.err("share_create", create_args(300)),
            "invalid args `expiresInDays` for command `share_create`: invalid value: integer `300`, expected u8");
  EXPECT_EQ(runner.err("share_create", create_args(1, Json::array({{{"role", "user"}}}))),
            "invalid args `messages` for command `share_create`: missing field `text`");
  EXPECT_EQ(server.seen().size(), sent);
}

TEST_F(ShareCommands, AFailingInsertWithdrawsTheShare) {
  server.script({{200, reply("dup")}});
  runner.ok("share_create", create_args());
  // The server hands out the same id again: the record cannot be stored.
  server.script({{200, reply("dup")}, {204, ""}});
  std::string e = runner.err("share_create", create_args());
  EXPECT_NE(e.find("UNIQUE"), std::string::npos) << e;
  FakeShareServer::Seen last = server.seen().back();
  EXPECT_EQ(last.method, "DELETE");
  EXPECT_EQ(last.path, "/api/shares/srv-dev/dup");
  EXPECT_EQ(last.body, R"({"deleteToken":"secret-token-dup"})");
  EXPECT_TRUE(last.signature_ok);
}

}  // namespace
}  // namespace tw::share
