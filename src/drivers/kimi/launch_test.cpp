#include <gtest/gtest.h>

#include "drivers/kimi/kimi.h"
#include "support/testkit.h"

namespace tw::kimi {
namespace {

namespace fs = std::filesystem;

store::ModelProvider provider(std::string id, std::string anthropic, std::string openai, std::string key) {
  store::ModelProvider p;
  p.id = std::move(id);
  p.name = "P " + p.id;
  p.anthropic_base_url = std::move(anthropic);
  p.openai_base_url = std::move(openai);
  p.api_key = std::move(key);
  p.model_context_windows = {{"m-big", 200000}};
  return p;
}

TEST(KimiLaunch, EnvPerModelRef) {
  const std::vector<store::ModelProvider> rows = {
      provider("both", "https://a.example", "https://o.example/v1", " sk-plain "),
      provider("ant", "https://a.example", "https://o.example/v1", "sk-ant-xyz"),
      provider("anthonly", " https://a.example ", "", "k"),
      provider("nokey", "", "https://o.example/v1", "  "),
      provider("nourl", "", "", "k"),
  };
  struct Case {
    const char* name;
    std::optional<std::string> model, thinking;
    EnvPairs want;
    std::string error = {};
  };
  const Case cases[] = {
      {"no model", std::nullopt, "high", {}},
      {"both urls, plain key: openai", "provider:both:m-big", " high ",
       {{"KIMI_MODEL_PROVIDER_TYPE", "openai"},
        {"KIMI_MODEL_NAME", "m-big"},
        {"KIMI_MODEL_API_KEY", "sk-plain"},
        {"KIMI_MODEL_BASE_URL", "https://o.example/v1"},
        {"KIMI_MODEL_MAX_CONTEXT_SIZE", "200000"},
        {"KIMI_MODEL_THINKING_EFFORT", "high"}}},
      {"anthropic key picks anthropic", "provider:ant:m", "default",
       {{"KIMI_MODEL_PROVIDER_TYPE", "anthropic"},
        {"KIMI_MODEL_NAME", "m"},
        {"KIMI_MODEL_API_KEY", "sk-ant-xyz"},
        {"KIMI_MODEL_BASE_URL", "https://a.example"}}},
      {"anthropic only", "provider:anthonly:m", std::nullopt,
       {{"KIMI_MODEL_PROVIDER_TYPE", "anthropic"},
        {"KIMI_MODEL_NAME", "m"},
        {"KIMI_MODEL_API_KEY", "k"},
        {"KIMI_MODEL_BASE_URL", "https://a.example"}}},
      {"missing provider", "provider:gone:m", std::nullopt, {},
       "所选外部供应商(id=gone)已不存在,请在模型选择器重新选择模型。"},
      {"no key", "provider:nokey:m", std::nullopt, {},
       "供应商「P nokey」配置不完整(缺 API Key 或接口地址),无法用于 Kimi;请在 设置 → 模型供应商 补全后重试。"},
      {"no url", "provider:nourl:m", std::nullopt, {},
       "供应商「P nourl」配置不完整(缺 API Key 或接口地址),无法用于 Kimi;请在 设置 → 模型供应商 补全后重试。"},
      {"built-in model", "kimi-code/k3", "high", {}},
  };
  testkit::TempDir tmp;
  testkit::ScopedEnv home("KIMI_CODE_HOME", tmp.path().string());
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      EXPECT_EQ(kimi_launch_env(rows, c.model, c.thinking, 7), c.want);
      EXPECT_TRUE(c.error.empty());
    } catch (const AppError& e) {
      EXPECT_EQ(e.text(), c.error);
    }
  }
}

TEST(KimiLaunch, DefaultEffortEdit) {
  const std::string original =
      "# my settings\n"
      "[models.\"kimi-code/k3\"]\n"
      "max_context_size = 262144 # keep\n"
      "\n"
      "[models.\"kimi-code/k2\"]\n"
      "default_effort = \"low\"\n";
  struct Case {
    const char* name;
    std::string text;
    std::string model;
    std::optional<std::string> effort;
    std::string want;  // the file afterwards
  };
  const Case cases[] = {
      {"added to the entry", original, "kimi-code/k3", "high",
       "# my settings\n[models.\"kimi-code/k3\"]\nmax_context_size = 262144 # keep\ndefault_effort = \"high\"\n\n"
       "[models.\"kimi-code/k2\"]\ndefault_effort = \"low\"\n"},
      {"not a k3 model", original, "kimi-code/k2", "high", original},
      {"medium is not written", original, "kimi-code/k3", "medium", original},
      {"no entry", "[other]\nx = 1\n", "kimi-code/k3", "max", "[other]\nx = 1\n"},
      {"inline table entry", "models = { \"kimi-code/k3\" = { default_effort = \"low\" } }\n", "kimi-code/k3", "max",
       "models = { \"kimi-code/k3\" = { default_effort = \"max\" } }\n"},
  };
  testkit::TempDir tmp;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path file = tmp.path() / "config.toml";
    testkit::write_file(file, c.text);
    kimi_write_default_effort(file, c.model, c.effort);
    EXPECT_EQ(testkit::read_file(file), c.want);
  }
  // An unchanged value leaves the file untouched (same inode, same time).
  fs::path file = tmp.path() / "config.toml";
  testkit::write_file(file, "[models.\"kimi-code/k3\"]\ndefault_effort = \"high\"\n");
  auto before = fs::last_write_time(file);
  kimi_write_default_effort(file, "kimi-code/k3", "high");
  EXPECT_EQ(fs::last_write_time(file), before);
  // No file: nothing is created.
  kimi_write_default_effort(tmp.path() / "none.toml", "kimi-code/k3", "high");
  EXPECT_FALSE(fs::exists(tmp.path() / "none.toml"));
}

}  // namespace
}  // namespace tw::kimi
