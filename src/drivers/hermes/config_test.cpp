// config.yaml and .env as files: one key read and written, backups and modes, .env
// parsing and editing, the provider check, the model block and the launch model check.
#include <gtest/gtest.h>

#include <thread>

#include "base/core/core.h"
#include "drivers/hermes/hermes.h"
#include "drivers/hermes/test_support.h"
#include "support/pyyaml.h"
#include "support/testkit.h"

namespace tw::hermes {
namespace {

using Json = nlohmann::json;
using testing::HermesHome;
using testkit::mode_of;
using testkit::py_repr;
using testkit::read_file;
using testkit::write_file;

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const AppError& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
  return "<no error>";
}

// A file shaped like the config.yaml Hermes writes for itself.
const char* kHermesConfig = R"(# Hermes Agent configuration
model:
  default: anthropic/claude-sonnet-4
  provider: openrouter
  base_url: https://openrouter.ai/api/v1
toolsets:
  - hermes-cli
platform_toolsets:
  cli: [web, terminal, file]
  telegram: [web]
agent:
  max_turns: 60
  verbose: no
  reasoning_effort: medium
terminal:
  backend: local
  cwd: .
  timeout: 180
  docker_image: "nikolaik/python-nodejs:python3.11-nodejs20"
  persistent_shell: yes
compression:
  enabled: on
  threshold: 0.85
  summary_model: google/gemini-flash-1.5
display:
  compact: false
  tool_progress: all
memory:
  memory_enabled: true
  user_char_limit: 1375
  file_mode: 0644
  stamp: 2025-01-31
  ratio: 1e3
  version: '1.10'
delegation:
  max_iterations: 50
  default_toolsets: ["terminal", "file", "web"]
)";

TEST(HermesConfig, AMissingFileReadsEmptyAndTheFirstWriteCreatesAPrivateFileWithoutBackup) {
  HermesHome h;
  EXPECT_TRUE(hermes_config_read_key("model").is_null());
  EXPECT_TRUE(load_hermes_yaml(h.config()).is_map());
  hermes_config_write_key("web", YamlValue::string("x"));
  EXPECT_EQ(read_file(h.config()), "web: x\n");
  EXPECT_EQ(mode_of(h.config()), 0600u);
  EXPECT_EQ(mode_of(h.home()), 0700u);
  EXPECT_FALSE(fs::exists(h.backup()));
}

TEST(HermesConfig, EveryOtherKeyKeepsItsValueTypeAndPlaceForPyYaml) {
  HermesHome h;
  write_file(h.config(), kHermesConfig);
  std::string before = py_repr(h.config(), {"web"});
  hermes_config_write_key("web", yaml_from_json(Json{{"backend", "firecrawl"}}));
  EXPECT_EQ(py_repr(h.config(), {"web"}), before);
  EXPECT_NE(before.find("'persistent_shell': True"), std::string::npos) << before;
  EXPECT_NE(before.find("'file_mode': 420"), std::string::npos) << before;
  EXPECT_NE(before.find("'ratio': '1e3'"), std::string::npos) << before;
  EXPECT_NE(py_repr(h.config()).find("'web': {'backend': 'firecrawl'}"), std::string::npos);
  EXPECT_EQ(read_file(h.backup()), kHermesConfig);
  // Comments are gone after a rewrite, the key order is not.
  std::string text = read_file(h.config());
  EXPECT_EQ(text.find('#'), std::string::npos);
  EXPECT_LT(text.find("model:"), text.find("toolsets:"));
  EXPECT_LT(text.find("delegation:"), text.find("web:"));
}

TEST(HermesConfig, RemovingAKeyMovesTheLastIntoItsPlace) {
  HermesHome h;
  write_file(h.config(), "a: 1\nb: 2\nc: 3\nd: 4\n");
  hermes_config_write_key("b", YamlValue::null());
  EXPECT_EQ(read_file(h.config()), "a: 1\nd: 4\nc: 3\n");
  hermes_config_write_key("d", YamlValue::integer(5));
  hermes_config_write_key("e", YamlValue::integer(6));
  EXPECT_EQ(read_file(h.config()), "a: 1\nd: 5\nc: 3\ne: 6\n");
  EXPECT_EQ(read_file(h.backup()), "a: 1\nd: 5\nc: 3\n");
  // Removing a key that is not there still rewrites and refreshes the backup.
  hermes_config_write_key("zz", YamlValue::null());
  EXPECT_EQ(read_file(h.backup()), "a: 1\nd: 5\nc: 3\ne: 6\n");
}

TEST(HermesConfig, ModesOfExistingFilesAreKeptAndBackupsArePrivate) {
  HermesHome h;
  write_file(h.config(), "a: 1\n");
  fs::permissions(h.config(), fs::perms(0640), fs::perm_options::replace);
  write_file(h.backup(), "old\n");
  fs::permissions(h.backup(), fs::perms(0644), fs::perm_options::replace);
  hermes_config_write_key("b", YamlValue::integer(2));
  EXPECT_EQ(mode_of(h.config()), 0640u);
  EXPECT_EQ(mode_of(h.backup()), 0600u);
  EXPECT_EQ(read_file(h.backup()), "a: 1\n");
}

TEST(HermesConfig, BadFilesFailAndAreLeftAsTheyWere) {
  struct Case {
    std::string name, text;
    bool read_ok;  // hermes_yaml_get answers (null) instead of failing
    std::string write_error;
  };
  const Case cases[] = {
      {"list top level", "- a\n- b\n", true, "invalid input: config.yaml 顶层不是 mapping"},
      {"scalar top level", "hello\n", true, "invalid input: config.yaml 顶层不是 mapping"},
      {"broken yaml", "a: [1, 2\n", false, "invalid input: config.yaml 解析失败: "},
      {"duplicate keys", "a: 1\na: 2\n", false, "invalid input: config.yaml 解析失败: duplicate key"},
      {"not utf-8", "a: \xff\xfe\n", false, "io error: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HermesHome h;
    write_file(h.config(), c.text);
    if (c.read_ok) {
      EXPECT_TRUE(hermes_config_read_key("a").is_null());
    } else {
      EXPECT_NE(error_of([] { hermes_config_read_key("a"); }), "<no error>");
    }
    std::string err = error_of([] { hermes_config_write_key("web", YamlValue::integer(1)); });
    EXPECT_EQ(err.substr(0, c.write_error.size()), c.write_error) << err;
    EXPECT_EQ(read_file(h.config()), c.text);
    EXPECT_FALSE(fs::exists(h.backup()));
  }
}

TEST(HermesConfig, BlankOrCommentOnlyFilesAreWrittenLikeMissingOnesButBackedUp) {
  for (std::string text : {"  \n\t\n", "# only a comment\n"}) {
    SCOPED_TRACE(text);
    HermesHome h;
    write_file(h.config(), text);
    hermes_config_write_key("tts", YamlValue::string("edge"));
    EXPECT_EQ(read_file(h.config()), "tts: edge\n");
    EXPECT_EQ(read_file(h.backup()), text);
  }
}

TEST(HermesConfig, ConcurrentEditsOfOneFileLoseNoChange) {
  HermesHome h;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 10; ++i) hermes_config_write_key("k" + std::to_string(t * 10 + i), YamlValue::integer(i));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(load_hermes_yaml(h.config()).entries().size(), 80u);
}

// ---- .env

TEST(HermesEnv, ParseAndEdit) {
  struct Case {
    std::string name, before;
    std::function<void(const fs::path&)> op;
    std::string after;  // "<missing>" when no file may exist
  };
  auto set = [](std::string k, std::string v) { return [=](const fs::path& p) { env_file_set(p, k, v); }; };
  auto unset = [](std::string k) { return [=](const fs::path& p) { env_file_unset(p, k); }; };
  const Case cases[] = {
      {"set on a missing file", "<missing>", set("OPENAI_API_KEY", "sk-1"), "OPENAI_API_KEY=sk-1\n"},
      {"replaces a spaced definition, leaves the comment", "# OPENAI_API_KEY=old\n  OPENAI_API_KEY = old\nB=2\n",
       set("OPENAI_API_KEY", "new"), "# OPENAI_API_KEY=old\nOPENAI_API_KEY=new\nB=2\n"},
      {"two definitions both replaced", "A=1\nB=2\nA=3\n", set("A", "x"), "A=x\nB=2\nA=x\n"},
      {"two definitions both dropped", "A=1\nB=2\nA=3\n", unset("A"), "B=2\n"},
      {"appended at the end", "A=1", set("B", "2"), "A=1\nB=2\n"},
      {"CRLF written back as LF", "A=1\r\nB=2\r\n", set("B", "3"), "A=1\nB=3\n"},
      {"value written unchanged", "", set("A", " spaced 'quoted' #x= "), "A= spaced 'quoted' #x= \n"},
      {"export prefix is part of the name", "export A=1\n", set("A", "2"), "export A=1\nA=2\n"},
      {"unset of a missing file creates none", "<missing>", unset("A"), "<missing>"},
      {"unset needs no name rule", "lower=1\nB=2\n", unset("lower"), "B=2\n"},
      {"unset of the last name leaves an empty file", "A=1\n", unset("A"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HermesHome h;
    if (c.before != "<missing>") write_file(h.env(), c.before);
    c.op(h.env());
    if (c.after == "<missing>") {
      EXPECT_FALSE(fs::exists(h.env()));
    } else {
      EXPECT_EQ(read_file(h.env()), c.after);
      EXPECT_EQ(mode_of(h.env()), 0600u);
    }
  }
}

TEST(HermesEnv, RefusedNamesAndValuesLeaveTheFileAlone) {
  struct Case {
    std::string name, value, error;
  };
  const Case cases[] = {
      {"openai_key", "v", "invalid input: 非法 env KEY: openai_key"},
      {"_KEY", "v", "invalid input: 非法 env KEY: _KEY"},
      {"1KEY", "v", "invalid input: 非法 env KEY: 1KEY"},
      {"", "v", "invalid input: 非法 env KEY: "},
      {"A-B", "v", "invalid input: 非法 env KEY: A-B"},
      {"KEY", "a\nEVIL=1", "invalid input: 环境变量的值不能包含换行"},
      {"KEY", "a\rb", "invalid input: 环境变量的值不能包含换行"},
      {"KEY", std::string("a\0b", 3), "invalid input: 环境变量的值不能包含 NUL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HermesHome h;
    write_file(h.env(), "A=1\n");
    std::string err = error_of([&] { env_file_set(h.env(), c.name, c.value); });
    EXPECT_EQ(err.substr(0, c.error.size()), c.error) << err;
    EXPECT_EQ(read_file(h.env()), "A=1\n");
  }
  EXPECT_TRUE(env_name_valid("A1_B"));
}

TEST(HermesEnv, KeysAreListedInFileOrderWithoutValues) {
  HermesHome h;
  EXPECT_TRUE(hermes_env_keys().empty());
  write_file(h.env(), "# c\nA=1\n\n =x\nnot a definition\n B =2\nA=3\n");
  EXPECT_EQ(hermes_env_keys(), (std::vector<std::string>{"A", "", "B", "A"}));
}

// ---- provider check and model block

TEST(HermesProvider, ConfiguredCases) {
  struct Case {
    std::string name, config, env;
    bool configured;
  };
  const Case cases[] = {
      {"nothing", "", "", false},
      {"model and key", "model:\n  default: m\n  api_key: k\n", "", true},
      {"model and known env key", "model:\n  default: m\n", "OPENROUTER_API_KEY=x\n", true},
      {"custom env key", "model:\n  default: m\n", "HERMES_CUSTOM_FOO_API_KEY=x\n", true},
      {"unknown env key", "model:\n  default: m\n", "MY_API_KEY=x\n", false},
      {"lower-case env key", "model:\n  default: m\n", "openai_api_key=x\n", false},
      {"blank default", "model:\n  default: '   '\n  api_key: k\n", "", false},
      {"blank api key, no env", "model:\n  default: m\n  api_key: ' '\n", "", false},
      {"default not a string", "model:\n  default: 5\n  api_key: k\n", "", false},
      {"env key without model", "", "OPENAI_API_KEY=x\n", false},
      {"broken config", "model: [\n", "OPENAI_API_KEY=x\n", false},
      {"model not a mapping", "model: m\n", "OPENAI_API_KEY=x\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HermesHome h;
    if (!c.config.empty()) write_file(h.config(), c.config);
    if (!c.env.empty()) write_file(h.env(), c.env);
    EXPECT_EQ(hermes_provider_configured(), c.configured);
  }
}

// The key our store keeps sealed was once copied into a file others could read.
TEST(HermesModelBlock, TheFileThatHoldsTheKeyIsPrivate) {
  HermesHome h;
  write_file(h.config(), "toolsets: [a]\n");
  fs::permissions(h.config(), fs::perms(0644), fs::perm_options::replace);
  store::ModelProvider p;
  p.openai_base_url = "http://127.0.0.1:9/v1";
  p.api_key = "sk-secret";
  EXPECT_TRUE(hermes_write_model_block(p, "gpt-x"));
  EXPECT_EQ(mode_of(h.config()), 0600u);
  EXPECT_EQ(mode_of(h.backup()), 0600u);
  // Later edits keep it so; no temporary is left beside it.
  hermes_config_write_key("b", YamlValue::integer(2));
  EXPECT_EQ(mode_of(h.config()), 0600u);
  for (auto& e : fs::directory_iterator(h.config().parent_path())) {
    EXPECT_EQ(e.path().filename().string().find(".tw-"), std::string::npos) << e.path();
  }
}

TEST(HermesModelBlock, WritesTheBlockInPlaceOnlyWhenItDiffers) {
  HermesHome h;
  write_file(h.config(), "toolsets: [a]\nmodel:\n  default: old\n  extra: dropped\nagent: {}\n");
  store::ModelProvider p;
  p.openai_base_url = "  http://127.0.0.1:9/v1 ";
  p.api_key = " sk-test ";
  EXPECT_TRUE(hermes_write_model_block(p, " gpt-x "));
  EXPECT_EQ(read_file(h.config()),
            "toolsets:\n  - a\nmodel:\n  api_key: sk-test\n  base_url: http://127.0.0.1:9/v1\n  default: gpt-x\n"
            "  provider: custom\nagent:\n  {}\n");
  std::string backup = read_file(h.backup());
  // The same block again: neither the file nor the user's backup is touched.
  auto mtime = fs::last_write_time(h.config());
  EXPECT_FALSE(hermes_write_model_block(p, "gpt-x"));
  EXPECT_EQ(fs::last_write_time(h.config()), mtime);
  EXPECT_EQ(read_file(h.backup()), backup);
  EXPECT_TRUE(hermes_provider_configured());
  // A blank key, URL or model does nothing and succeeds.
  for (auto blank : {0, 1, 2}) {
    store::ModelProvider q = p;
    std::string model = "other";
    if (blank == 0) q.api_key = "  ";
    if (blank == 1) q.openai_base_url = "";
    if (blank == 2) model = " ";
    EXPECT_FALSE(hermes_write_model_block(q, model));
  }
  EXPECT_EQ(fs::last_write_time(h.config()), mtime);
}

TEST(HermesModelBlock, ATopLevelThatIsNotAMappingFails) {
  HermesHome h;
  write_file(h.config(), "- a\n");
  store::ModelProvider p;
  p.openai_base_url = "http://x";
  p.api_key = "k";
  EXPECT_EQ(error_of([&] { hermes_write_model_block(p, "m"); }), "invalid input: config.yaml 顶层不是 mapping");
}

TEST(HermesLaunch, ProviderModelOfTheTask) {
  std::vector<store::ModelProvider> rows(2);
  rows[0].id = "both";
  rows[0].name = "P both";
  rows[0].anthropic_base_url = "https://a.example";
  rows[0].openai_base_url = "https://o.example/v1";
  rows[0].api_key = " sk-plain ";
  // An Anthropic address only: Hermes talks to OpenAI-compatible ones.
  rows[1].id = "anthonly";
  rows[1].name = "P anthonly";
  rows[1].anthropic_base_url = " https://a.example ";
  rows[1].api_key = "k";
  struct Case {
    const char* name;
    std::optional<std::string> model;
    std::string error = {};
  };
  const Case cases[] = {
      {"no model", std::nullopt},
      {"hermes own model", "gpt-4o"},
      {"hermes slash at the end", "both/"},
      {"hermes provider ok", "both/m"},
      {"hermes provider gone", "gone/m", "所选外部供应商(id=gone)已不存在,请在模型选择器重新选择模型。"},
      {"hermes no openai url", "anthonly/m",
       "供应商「P anthonly」配置不完整(缺 API Key 或接口地址),无法用于 Hermes;请在 设置 → 模型供应商 补全后重试。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      check_hermes_launch_model(rows, c.model);
      EXPECT_TRUE(c.error.empty());
    } catch (const AppError& e) {
      EXPECT_EQ(e.kind(), AppError::Kind::kInvalid);
      EXPECT_EQ(e.text(), c.error);
    }
  }
}

}  // namespace
}  // namespace tw::hermes
