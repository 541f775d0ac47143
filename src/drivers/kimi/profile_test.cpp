// Kimi Code's profile on the ACP driver: what of a launch decides whether a live agent
// still fits, how a stored setting reaches the live session, the proxy of its models and
// the way its tool cards read.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "drivers/kimi/kimi.h"
#include "drivers/acp/profile_test_util.h"
#include "store/tasks.h"

namespace tw::kimi {
namespace {

using acp::testing::CardCase;
using acp::testing::expect_cards;
using acp::testing::proxied;

TEST(KimiProfile, ModelKey) {
  struct Case {
    const char* name;
    std::optional<std::string> model, thinking;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"no model", std::nullopt, "high", std::nullopt},
      {"builtin carries thinking only", "kimi-code/k3", "high", "builtin:high"},
      {"builtin other model same key", "kimi-code/k2", "high", "builtin:high"},
      {"builtin no thinking", "k3", std::nullopt, "builtin:"},
      {"provider ref", "provider:p1:m:x", "low", "p1:m:x:low"},
  };
  auto profile = kimi_profile({});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kimi_model_key(c.model, c.thinking), c.want);
    EXPECT_EQ(profile->model_key(c.model, c.thinking), c.want);
  }
}

TEST(KimiProfile, StoredSettingsBecomeTheLiveSessionsValues) {
  struct Case {
    const char* option;
    const char* stored;
    const char* want;
  };
  const Case cases[] = {{"model", "k3", "kimi-code/k3"},
                        {"model", "kimi-code/k3", "kimi-code/k3"},
                        {"model", "provider:p:m", "__kimi_env_model__"},
                        {"model", "", ""},
                        {"mode", "plan", "plan"}};
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.option) + "=" + c.stored);
    EXPECT_EQ(kimi_config_target(c.option, c.stored), c.want);
  }
  // The thinking level is never aligned: it is part of the launch.
  store::Task t;
  t.kimi_model = "k3";
  t.kimi_mode = "plan";
  t.kimi_thinking = "high";
  std::vector<std::string> aligned;
  for (const auto& o : kimi_profile({})->aligned_options(t)) aligned.push_back(o.option + "=" + o.stored + ">" + o.target);
  EXPECT_EQ(aligned, (std::vector<std::string>{"model=k3>kimi-code/k3", "mode=plan>plan"}));
  t.kimi_model.reset();
  EXPECT_EQ(kimi_profile({})->aligned_options(t).size(), 1u);
}

TEST(KimiProfile, ProxyOfTheModelsProvider) {
  const std::vector<store::ModelProvider> rows = {proxied("p1", "http://p1:1"), proxied("kimi-oauth", "http://oauth:2")};
  const std::optional<send::ProxyEnv> global = send::ProxyEnv{"http://global:9", std::nullopt};
  struct Case {
    const char* name;
    std::optional<std::string> model;
    std::optional<std::string> want_url;
  };
  const Case cases[] = {
      {"provider ref", "provider:p1:m", "http://p1:1"},
      {"built-in falls back to the OAuth row", "kimi-code/k3", "http://oauth:2"},
      {"unknown provider falls back", "provider:gone:m", "http://oauth:2"},
  };
  auto profile = kimi_profile({});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = acp::acp_prompt_proxy_env(rows, *profile, c.model, global);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->url, c.want_url);
  }
}

TEST(KimiProfile, ToolCards) {
  expect_cards(*kimi_profile({}), {
      {"a read: the card at the announcement, its path renamed as the input comes",
       {R"({"sessionUpdate":"tool_call","toolCallId":"r","title":"Read","status":"pending"})",
        R"({"sessionUpdate":"tool_call_update","toolCallId":"r","status":"in_progress","rawInput":{"path":"/a"}})",
        R"({"sessionUpdate":"tool_call_update","toolCallId":"r","status":"completed","rawOutput":"body"})"},
       {R"({"input":{},"kind":"tool_use","name":"Read","tool_use_id":"r"})",
        R"({"input":{"file_path":"/a"},"kind":"tool_use","name":"Read","tool_use_id":"r"})",
        R"({"content":"body","is_error":false,"kind":"tool_result","tool_use_id":"r"})"}},
      {"existing file_path wins",
       {R"({"sessionUpdate":"tool_call","toolCallId":"w","title":"Write","rawInput":{"path":"/a","file_path":"/b"}})"},
       {R"({"input":{"file_path":"/b"},"kind":"tool_use","name":"Write","tool_use_id":"w"})"}},
      {"Agent shows as Task",
       {R"({"sessionUpdate":"tool_call","toolCallId":"a","title":"Agent"})",
        R"({"sessionUpdate":"tool_call_update","toolCallId":"a","status":"in_progress","rawInput":{}})"},
       {R"({"input":{},"kind":"tool_use","name":"Task","tool_use_id":"a"})"}},
  });
}

// Same files, same text; any change of content or presence of either file, a new one.
TEST(KimiLaunch, McpFingerprintChangesWithEitherFile) {
  auto root = std::filesystem::temp_directory_path() / ("tw-kimi-fp-" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root / "home");
  std::filesystem::create_directories(root / "ws");
  const char* old = std::getenv("KIMI_CODE_HOME");
  std::string saved = old ? old : "";
  ::setenv("KIMI_CODE_HOME", (root / "home").c_str(), 1);
  auto write = [](const std::filesystem::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; };
  const std::filesystem::path ws = root / "ws";

  std::vector<std::string> seen;
  auto fresh = [&](const char* step) {
    std::string fp = kimi_mcp_fingerprint(ws);
    EXPECT_EQ(fp, kimi_mcp_fingerprint(ws)) << step << ": stable";
    EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos) << fp;
    EXPECT_TRUE(fp == "0" || fp[0] != '0') << "no leading zeros: " << fp;
    EXPECT_EQ(std::find(seen.begin(), seen.end(), fp), seen.end()) << step << " repeats an earlier fingerprint";
    seen.push_back(fp);
  };
  fresh("neither file");
  write(ws / ".mcp.json", "");
  fresh("an empty workspace file appears");
  write(ws / ".mcp.json", R"({"mcpServers":{}})");
  fresh("workspace file changed");
  write(root / "home" / "mcp.json", "{}");
  fresh("user file appears");
  write(root / "home" / "mcp.json", "{ }");
  fresh("user file changed");
  std::filesystem::remove(ws / ".mcp.json");
  fresh("workspace file gone");
  EXPECT_NE(kimi_mcp_fingerprint(std::nullopt), kimi_mcp_fingerprint(root / "other")) << "the folder's path counts";

  if (old) ::setenv("KIMI_CODE_HOME", saved.c_str(), 1); else ::unsetenv("KIMI_CODE_HOME");
  std::filesystem::remove_all(root);
}


}  // namespace
}  // namespace tw::kimi
