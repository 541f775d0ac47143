#include <gtest/gtest.h>

#include "agent_config/agents/deny_entries.h"
#include "support/testkit.h"

namespace tw::agents {
namespace {

using Json = nlohmann::json;

TEST(DenyEntries, Forms) {
  EXPECT_EQ(skill_deny_entry("pdf"), "Skill(pdf)");
  EXPECT_EQ(agent_deny_entry("a", std::nullopt), "Agent(a)");
  EXPECT_EQ(agent_deny_entry("a", std::string("p")), "Agent(p:a)");
}

TEST(DenyEntries, DisableAndEnableTable) {
  struct Case {
    const char* name;
    Json before;
    bool disable;
    Json after;
  } cases[] = {
      {"fresh", Json::object(), true, {{"permissions", {{"deny", {"Skill(pdf)"}}}}}},
      {"twice stays one", {{"permissions", {{"deny", {"Skill(pdf)"}}}}}, true, {{"permissions", {{"deny", {"Skill(pdf)"}}}}}},
      {"beside allow", {{"permissions", {{"allow", {"Bash"}}}}, {"x", 1}}, true,
       {{"permissions", {{"allow", {"Bash"}}, {"deny", {"Skill(pdf)"}}}}, {"x", 1}}},
      {"permissions a string", {{"permissions", "all"}}, true, {{"permissions", {{"deny", {"Skill(pdf)"}}}}}},
      {"deny an object", {{"permissions", {{"deny", {{"a", 1}}}}}}, true, {{"permissions", {{"deny", {"Skill(pdf)"}}}}}},
      {"root an array", Json::array({1}), true, {{"permissions", {{"deny", {"Skill(pdf)"}}}}}},
      {"case differs", {{"permissions", {{"deny", {"Skill(PDF)"}}}}}, true, {{"permissions", {{"deny", {"Skill(PDF)", "Skill(pdf)"}}}}}},
      {"enable removes every copy", {{"permissions", {{"deny", {"Skill(pdf)", 3, "Skill(PDF)", "Skill(pdf)"}}}}}, false,
       {{"permissions", {{"deny", {3, "Skill(PDF)"}}}}}},
      {"enable leaves an empty array", {{"permissions", {{"deny", {"Skill(pdf)"}}}}}, false, {{"permissions", {{"deny", Json::array()}}}}},
      {"enable creates nothing", {{"a", 1}}, false, {{"a", 1}}},
      {"enable on a string deny", {{"permissions", {{"deny", "Skill(pdf)"}}}}, false, {{"permissions", {{"deny", "Skill(pdf)"}}}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json v = c.before;
    if (c.disable) {
      edit_permissions_deny(v, "Skill(pdf)");
    } else {
      remove_denied_entry(v, "Skill(pdf)");
    }
    EXPECT_EQ(v, c.after);
    EXPECT_EQ(is_denied(v, "Skill(pdf)"), c.disable);
  }
  EXPECT_FALSE(is_denied(Json{{"permissions", {{"deny", "Skill(pdf)"}}}}, "Skill(pdf)"));
  EXPECT_FALSE(is_denied(Json(), "Skill(pdf)"));
}

TEST(DenyEntries, OneEditOfTheFile) {
  testkit::TempDir dir("tw-deny");
  const auto file = dir / ".claude" / "settings.json";
  set_denied_in_file(file, "Agent(p:a)", true);
  EXPECT_EQ(Json::parse(testkit::read_file(file)), (Json{{"permissions", {{"deny", {"Agent(p:a)"}}}}}));
  testkit::write_file(file, R"j({"model":"opus","permissions":{"deny":["Agent(p:a)","Bash"]}})j");
  set_denied_in_file(file, "Agent(p:a)", false);
  EXPECT_EQ(Json::parse(testkit::read_file(file)), (Json{{"model", "opus"}, {"permissions", {{"deny", {"Bash"}}}}}));
  // A file that does not read is left as it was.
  testkit::write_file(file, "{broken");
  EXPECT_THROW(set_denied_in_file(file, "Agent(x)", true), std::exception);
  EXPECT_EQ(testkit::read_file(file), "{broken");
}

}  // namespace
}  // namespace tw::agents
