// The member commands through the dispatcher on a real store, as the page calls them.
#include <gtest/gtest.h>

#include "features/group_chat/group_chat.h"
#include "store/group_members.h"
#include "support/testkit.h"

namespace tw::group_chat {
namespace {

using Json = nlohmann::json;

class MemberCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = testkit::open_state(dir_.path());
    runner_.app().manage(state_);
    register_member_commands(runner_.dispatcher());
  }
  void TearDown() override { runner_.stop(); }

  static Json fields(std::string name, Json cli_kind = "claude") {
    return {{"name", name},      {"description", " d "}, {"cliKind", cli_kind}, {"model", ""},
            {"effort", ""},      {"providerId", ""},     {"permissionMode", "default"},
            {"avatarEmoji", "🤖"}};
  }
  size_t stored() { return store::list_group_members(*state_->db->lock()).size(); }

  testkit::TempDir dir_;
  testkit::NullSink sink_;
  std::shared_ptr<state::AppState> state_;
  testkit::CommandRunner runner_{sink_};
};

TEST_F(MemberCommandsTest, CreateListUpdateDelete) {
  EXPECT_EQ(runner_.ok_wire("list_group_members", Json::object()), "[]");
  Json a = runner_.ok("create_group_member", fields("  Anna "));
  EXPECT_EQ(a["name"], "Anna");
  EXPECT_EQ(a["description"], " d ");
  std::string wire = runner_.ok_wire("list_group_members", Json::object());
  EXPECT_EQ(wire.substr(0, 9), R"([{"id":"m)");
  EXPECT_NE(wire.find(R"("cliKind":"claude","model":"","effort":"","providerId":"","permissionMode":"default",)"
                      R"("avatarEmoji":"🤖","createdAt":)"),
            std::string::npos)
      << wire;

  Json upd = fields("Anna", "codex");
  upd["id"] = a["id"];
  upd["permissionMode"] = "auto";
  Json u = runner_.ok("update_group_member", upd);
  EXPECT_EQ(u["cliKind"], "codex");
  EXPECT_EQ(u["permissionMode"], "auto");
  EXPECT_EQ(u["createdAt"], a["createdAt"]);

  EXPECT_EQ(runner_.ok("delete_group_member", {{"id", a["id"]}}), nullptr);
  EXPECT_EQ(runner_.err("delete_group_member", {{"id", a["id"]}}), "not found: group member " + a["id"].get<std::string>());
}

TEST_F(MemberCommandsTest, RefusalsStoreNothing) {
  runner_.ok("create_group_member", fields("Anna"));
  struct Case {
    const char* name;
    Json args;
    std::string error;  // a prefix of the answer
  } cases[] = {
      {"unknown family", fields("B", "gemini"), "invalid args `cliKind` for command `create_group_member`: unknown variant `gemini`"},
      {"family of another type", fields("B", 3), "invalid args `cliKind` for command `create_group_member`: invalid type"},
      {"missing key", Json{{"name", "B"}}, "invalid args `description` for command `create_group_member`"},
      {"reserved", fields(" 所有人 "), "invalid input: 「所有人」是保留名称，请换一个名字"},
      {"blank", fields("   "), "invalid input: 成员名称不能为空"},
      {"duplicate", fields("Anna"), "invalid input: 成员名称已存在"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string err = runner_.err("create_group_member", c.args);
    EXPECT_EQ(err.substr(0, c.error.size()), c.error) << err;
  }
  EXPECT_EQ(stored(), 1u);
  Json upd = fields("Nobody");
  upd["id"] = "member-0";
  EXPECT_EQ(runner_.err("update_group_member", upd), "not found: group member member-0");
}

}  // namespace
}  // namespace tw::group_chat
