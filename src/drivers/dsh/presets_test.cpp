#include "drivers/dsh/presets.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <nlohmann/json.hpp>

namespace tw::presets {
namespace {

class PresetsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tw-presets-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    if (const char* old = std::getenv("HOME")) old_home_ = old;
    ::setenv("HOME", (root_ / "home").c_str(), 1);
  }
  void TearDown() override {
    ::setenv("HOME", old_home_.c_str(), 1);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  static void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  // A preset folder; `yml` absent means no preset.yml.
  static void preset(const fs::path& dir, std::optional<std::string> yml, bool cordis = true) {
    fs::create_directories(dir);
    if (cordis) write(dir / "agent.cordis.yml", "agent: x\n");
    if (yml) write(dir / "preset.yml", *yml);
  }
  fs::path user_dir() { return root_ / "home" / ".dsh" / ".agent-presets"; }
  fs::path exe() { return root_ / "prefix" / "bin" / "dsh"; }
  fs::path package_dir() { return root_ / "prefix" / "lib/node_modules/@deepseek-ai/dsh/config/agent-presets"; }

  fs::path root_;
  std::string old_home_;
};

std::vector<std::string> ids(const std::vector<AgentPreset>& v) {
  std::vector<std::string> out;
  for (const auto& p : v) out.push_back(p.id);
  return out;
}

TEST_F(PresetsTest, ListsPackageAndUserPresetsInDisplayOrder) {
  preset(package_dir() / "b", "name: Bee\norder: 2\n");
  preset(package_dir() / "a", "name: Ay\ndescription: first\norder: 1\n");
  preset(package_dir() / "c", std::nullopt);
  preset(package_dir() / "same", "name: Package\norder: 2\n");
  preset(package_dir() / "yml-only", "name: X\n", /*cordis=*/false);
  write(package_dir() / "loose-file", "");
  preset(user_dir() / "same", "name: Mine\n");
  preset(user_dir() / "aa", "order: 2.0\n");
  write(exe(), "#!/bin/sh\n");

  auto list = list_agent_presets(exe());
  ASSERT_EQ(ids(list), (std::vector<std::string>{"a", "aa", "b", "c", "same"}));
  EXPECT_EQ(list[0], (AgentPreset{"a", "Ay", "first", 1.0, "system"}));
  EXPECT_EQ(list[3], (AgentPreset{"c", std::nullopt, std::nullopt, std::nullopt, "system"}));
  EXPECT_EQ(list[4], (AgentPreset{"same", "Mine", std::nullopt, std::nullopt, "user"}));

  auto json = nlohmann::json::parse(agent_presets_to_json({list[0], list[3]}));
  EXPECT_EQ(json[1], (nlohmann::json{{"id", "c"}, {"name", nullptr}, {"description", nullptr}, {"order", nullptr}, {"trust", "system"}}));
  EXPECT_EQ(agent_presets_to_json({list[0]}),
            R"([{"id":"a","name":"Ay","description":"first","order":1.0,"trust":"system"}])");

  // Without the executable only the user's presets remain.
  EXPECT_EQ(ids(list_agent_presets(std::nullopt)), (std::vector<std::string>{"aa", "same"}));
}

TEST_F(PresetsTest, PresetYmlValues) {
  struct Case {
    std::string name, yml;
    AgentPreset want;
  };
  std::vector<Case> cases = {
      {"number as name", "name: 123\ndescription: true\norder: '3'\n", {"p", std::nullopt, std::nullopt, std::nullopt, "user"}},
      {"quoted number is text", "name: \"123\"\norder: 0x10\n", {"p", "123", std::nullopt, 16.0, "user"}},
      {"tagged values", "name: !custom Tagged\norder: !!float 1.5\n", {"p", "Tagged", std::nullopt, 1.5, "user"}},
      {"not YAML", "name: [unclosed\n", {"p", std::nullopt, std::nullopt, std::nullopt, "user"}},
      {"not a mapping", "- a\n- b\n", {"p", std::nullopt, std::nullopt, std::nullopt, "user"}},
      {"not UTF-8", "name: \xff\xfe\n", {"p", std::nullopt, std::nullopt, std::nullopt, "user"}},
      {"nested values ignored", "name: {a: 1}\ndescription: |\n  two\n  lines\n", {"p", std::nullopt, "two\nlines\n", std::nullopt, "user"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / "p");
    preset(root_ / "p", c.yml);
    EXPECT_EQ(read_agent_preset(root_ / "p", "user"), c.want);
  }
  EXPECT_EQ(read_agent_preset(root_ / "missing", "user"), std::nullopt);
}

TEST_F(PresetsTest, PackageFolderCandidates) {
  EXPECT_TRUE(dsh_agent_presets_dir("dsh").empty());
  auto dirs = dsh_agent_presets_dir("/opt/x/bin/dsh");
  ASSERT_EQ(dirs.size(), 3u);
  EXPECT_EQ(dirs[0], fs::path("/opt/x/bin/node_modules/@deepseek-ai/dsh/config/agent-presets"));
  write(exe(), "#!/bin/sh\n");
  // The first existing candidate wins, even when a later one also exists.
  preset(exe().parent_path() / "node_modules/@deepseek-ai/dsh/config/agent-presets" / "near", std::nullopt);
  preset(package_dir() / "far", std::nullopt);
  EXPECT_EQ(ids(list_agent_presets(exe())), (std::vector<std::string>{"near"}));
}

}  // namespace
}  // namespace tw::presets
