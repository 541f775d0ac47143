// Sharing through the real program over its WebSocket, against a loopback fake share server
// that checks every signature: create, list, revoke (404 succeeds, 401 keeps the record),
// and the delete token kept out of every answer and out of the database file's bytes.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/program.h"
#include "support/share_server.h"
#include "support/testkit.h"
#include "support/ws_client.h"

namespace tw::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

const std::string kKey = "ws-share-key";

class ShareWsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = std::make_unique<Program>(root_.path());
    ws_ = std::make_unique<WsClient>(program_->port(), window_options(*program_));
    ok("share_config_set", {{"config", {{"serverUrl", server_.url()}, {"accessKey", kKey}}}});
  }
  Json call(const std::string& cmd, const Json& args) { return ws_->call(cmd, args, 30s); }
  Json ok(const std::string& cmd, const Json& args) { return ws_->ok(cmd, args, 30s); }
  std::string err(const std::string& cmd, const Json& args) { return ws_->err(cmd, args, 30s); }
  std::string database_bytes() {
    std::string all;
    for (const auto& e : fs::recursive_directory_iterator(root_.path() / "data")) {
      if (!e.is_regular_file()) continue;
      const std::string name = e.path().filename().string();
      if (name.rfind("tarnwheel.db", 0) != 0) continue;  // the file and its -wal
      std::ifstream in(e.path(), std::ios::binary);
      std::stringstream b;
      b << in.rdbuf();
      all += b.str();
    }
    return all;
  }
  static std::string reply(const std::string& id) {
    return R"({"shareId":")" + id + R"(","deviceId":"dev-)" + id + R"(","url":"https://share.example/)" + id +
           R"(","deleteToken":"TOKEN-)" + id + R"(-never-shown","expiresAt":4000000000,"password":"pw-)" + id + R"("})";
  }

  testkit::FakeShareServer server_{kKey};
  TempDir root_;
  std::unique_ptr<Program> program_;
  std::unique_ptr<WsClient> ws_;
};

TEST_F(ShareWsTest, CreateListRevokeWithTheTokenKeptInside) {
  Json args = {{"taskId", 1},
               {"workspaceName", "ws"},
               {"taskTitle", std::string(201, 't')},
               {"expiresInDays", 7},
               {"messages", {{{"role", "user"}, {"text", "hello"}}, {{"role", "assistant"}, {"text", "hi"}}}},
               {"withPassword", true}};
  server_.script({{201, reply("a")}});
  Json a = ok("share_create", args);
  server_.script({{201, reply("b")}});
  Json b = ok("share_create", args);
  EXPECT_EQ(a["taskTitle"], std::string(199, 't') + "…");
  EXPECT_EQ(a["messageCount"], 2);
  EXPECT_EQ(a["password"], "pw-a");
  for (const auto& s : server_.seen()) EXPECT_TRUE(s.signature_ok) << s.path;

  Json list = ok("share_list", Json::object());
  ASSERT_EQ(list.size(), 2u);
  // Both made within the same second: either order is newest first.
  EXPECT_EQ(list.dump().find("TOKEN"), std::string::npos) << list.dump();

  server_.script({{401, ""}});
  EXPECT_EQ(err("share_revoke", {{"shareId", "a"}}), "io error: share:unauthorized");
  EXPECT_EQ(ok("share_list", Json::object()).size(), 2u);
  server_.script({{404, ""}});
  EXPECT_EQ(ok("share_revoke", {{"shareId", "a"}}), Json(nullptr));
  EXPECT_EQ(server_.seen().back().path, "/api/shares/dev-a/a");
  EXPECT_EQ(server_.seen().back().body, R"({"deleteToken":"TOKEN-a-never-shown"})");
  list = ok("share_list", Json::object());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["shareId"], "b");

  // Sealed at rest: neither the token, the password nor the access key is in the file.
  const std::string bytes = database_bytes();
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(bytes.find("TOKEN-"), std::string::npos);
  EXPECT_EQ(bytes.find("pw-b"), std::string::npos);
  EXPECT_EQ(bytes.find(kKey), std::string::npos);
  EXPECT_NE(bytes.find("share.example/b"), std::string::npos);  // what is not secret is there
}

}  // namespace
}  // namespace tw::testing
