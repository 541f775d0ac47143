#include "agent_config/hooks/hooks.h"

#include <gtest/gtest.h>

#include "support/testkit.h"

namespace tw::hooks {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

TEST(ManagedHooks, CommandAnswersTheManagedDisableAllHooksFlag) {
  testkit::TempDir dir("tw-hooks");
  const fs::path managed = dir.path() / "managed-settings.json";
  testkit::NullSink sink;
  testkit::CommandRunner runner(sink);
  register_commands(runner.dispatcher(), [&] { return std::vector<fs::path>{managed}; });
  struct Case {
    const char* name;
    std::optional<std::string> text;
    bool off;
  };
  const Case cases[] = {
      {"no managed settings", std::nullopt, false},
      {"true", R"({"disableAllHooks": true})", true},
      {"false", R"({"disableAllHooks": false})", false},
      {"a text reading true", R"({"disableAllHooks": "true"})", false},
      {"not JSON", "{", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(managed);
    if (c.text) testkit::write_file(managed, *c.text);
    EXPECT_EQ(runner.ok("get_managed_disable_all_hooks", Json::object()), c.off);
  }
}

}  // namespace
}  // namespace tw::hooks
