#include "agent_config/hooks/settings_layout.h"

#include <gtest/gtest.h>

#include "support/testkit.h"

namespace tw::hooks {
namespace {

TEST(PluginHookGroups, WhereAPluginDeclaresItsHooks) {
  testkit::TempDir dir;
  const std::filesystem::path kManifest = std::filesystem::path(".claude-plugin") / "plugin.json";
  auto plugin = [&](const std::string& name, const std::string& hooks_json, const std::string& plugin_json) {
    const auto folder = dir.path() / name;
    if (!hooks_json.empty()) testkit::write_file(folder / "hooks" / "hooks.json", hooks_json);
    if (!plugin_json.empty()) testkit::write_file(folder / kManifest, plugin_json);
    return PluginRef{folder, name};
  };
  const std::string stop = R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"a"}]},{"hooks":[]}]}})";
  auto groups = plugin_hook_groups({
      plugin("both", R"({"other":1})", stop),  // only hooks/hooks.json counts, even without "hooks"
      plugin("manifest", "", stop),
      plugin("path", "", R"({"hooks":"./hooks.json"})"),
      plugin("broken", "{", ""),
      plugin("none", "", ""),
  }, kManifest);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].id, "plugin_manifest::Stop::0");
  EXPECT_EQ(groups[1].id, "plugin_manifest::Stop::1");
  EXPECT_EQ(groups[0].source, (HookSource{HookSource::Kind::kPlugin, "manifest"}));
  EXPECT_FALSE(groups[0].editable);
  EXPECT_EQ(groups[0].scope, HookScope::kUser);
  EXPECT_EQ(split_plugin_id("fmt@market"), std::make_pair(std::string("fmt"), std::string("market")));
  EXPECT_EQ(split_plugin_id("a@b@c"), std::make_pair(std::string("a"), std::string("b@c")));
  EXPECT_EQ(split_plugin_id("solo"), std::make_pair(std::string("solo"), std::string()));
}

}  // namespace
}  // namespace tw::hooks
