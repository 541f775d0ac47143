#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/json.h"
#include "store/enums.h"
#include "store/new_task_config.h"

namespace tw::store {
namespace {

std::string read_error(std::string_view text) {
  try {
    new_task_config_from_json(text);
  } catch (const json::Error& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(NewTaskConfigJson, ReaderTexts) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"empty object", "{}", "missing field `model` at line 1 column 2"},
      {"model and effort only", R"({"model":"opus","effort":"high"})",
       "missing field `permission_mode` at line 1 column 32"},
      {"effort and permission missing", R"({"model":"opus"})", "missing field `effort` at line 1 column 16"},
      {"duplicate after null", R"({"provider_id":null,"provider_id":"x"})",
       "duplicate field `provider_id` at line 1 column 33"},
      {"null cli_kind", R"({"model":"opus","effort":"high","permission_mode":"plan","cli_kind":null})",
       "expected value at line 1 column 69"},
      {"wrong-case model", R"({"model":"Opus"})",
       "unknown variant `Opus`, expected one of `fable`, `opus`, `sonnet`, `haiku` at line 1 column 15"},
      {"model object with a value", R"({"model":{"opus":1}})",
       "invalid type: integer `1`, expected unit at line 1 column 18"},
      {"context window -1", R"({"qoder_context_window":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 26"},
      {"context window 1.5", R"({"qoder_context_window":1.5})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 27"},
      {"context window digits", R"({"qoder_context_window":"5"})",
       "invalid type: string \"5\", expected u64 at line 1 column 27"},
      {"not a record", "true", "invalid type: boolean `true`, expected struct NewTaskConfig at line 1 column 4"},
      {"empty text", "", "EOF while parsing a value at line 1 column 0"},
      {"trailing text", R"({"model":"opus","effort":"high","permission_mode":"plan"} x)",
       "trailing characters at line 1 column 59"},
      {"empty array", "[]", "invalid length 0, expected struct NewTaskConfig with 33 elements at line 1 column 2"},
      {"three elements", R"(["opus","max","plan"])",
       "invalid length 4, expected struct NewTaskConfig with 33 elements at line 1 column 21"},
      {"five elements", R"(["opus","max","plan","pi",null])",
       "invalid length 5, expected struct NewTaskConfig with 33 elements at line 1 column 31"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_error(c.text), c.error);
  }
}

TEST(NewTaskConfigJson, FormsAndRoundTrip) {
  NewTaskConfig d;
  const std::string text = new_task_config_to_json(d);
  EXPECT_EQ(text,
            R"({"model":"opus","effort":"max","permission_mode":"bypassPermissions","cli_kind":"claude",)"
            R"("provider_id":null,"provider_model":null,"codex_effort":"medium","codex_approval":"auto",)"
            R"("codex_model":null,"codex_provider_id":null,"codex_provider_model":null,"opencode_model":null,)"
            R"("opencode_provider_id":null,"opencode_provider_model":null,"opencode_agent":null,)"
            R"("opencode_permission":null,"opencode_effort":"default","kimi_model":null,"kimi_mode":null,)"
            R"("kimi_thinking":null,"qoder_model":null,"qoder_effort":null,"qoder_permission":null,)"
            R"("qoder_context_window":null,"hermes_model":null,"hermes_provider_id":null,)"
            R"("hermes_provider_model":null,"pi_provider":null,"pi_model":null,"pi_thinking":null,)"
            R"("dsh_preset":null,"dsh_model":null,"dsh_permission":null})");
  EXPECT_EQ(new_task_config_from_json(text), d);

  NewTaskConfig full = d;
  full.cli_kind = CliKind::kQoder;
  full.provider_id = "";
  full.qoder_effort = QoderEffort::kXhigh;
  full.qoder_permission = PermissionMode::kAcceptEdits;
  full.qoder_context_window = UINT64_MAX;
  full.pi_thinking = PiThinkingLevel::kOff;
  full.dsh_permission = "a\"b";
  EXPECT_EQ(new_task_config_from_json(new_task_config_to_json(full)), full);

  NewTaskConfig six = new_task_config_from_json(R"(["haiku","low","plan","codex",null,"m"])");
  EXPECT_EQ(six.cli_kind, CliKind::kCodex);
  EXPECT_EQ(six.provider_model, std::optional<std::string>("m"));
  EXPECT_EQ(six.codex_effort, CodexEffort::kMedium);

  NewTaskConfig min = new_task_config_from_json(R"({"Model":[1],"model":{"opus":null},"effort":"high","permission_mode":"plan"})");
  EXPECT_EQ(min.model, Model::kOpus);
  EXPECT_EQ(min.effort, Effort::kHigh);
  EXPECT_EQ(min.opencode_effort, OpencodeEffort::kDefault);

  // The parsed-value reader: no positions, its own too-long text.
  nlohmann::json arr = nlohmann::json::parse(new_task_config_to_json(d).size() ? "[]" : "[]");
  arr = nlohmann::json::array();
  for (int k = 0; k < 34; ++k) arr.push_back(k < 3 ? nlohmann::json(k == 0 ? "opus" : k == 1 ? "max" : "plan") : nlohmann::json());
  arr[3] = "claude";
  arr[6] = "medium";
  arr[7] = "auto";
  arr[16] = "default";
  try {
    new_task_config_from_value(arr);
    ADD_FAILURE();
  } catch (const json::Error& e) {
    EXPECT_EQ(std::string(e.what()), "invalid length 34, expected fewer elements in array");
  }
  try {
    new_task_config_from_value({{"model", 2}});
    ADD_FAILURE();
  } catch (const json::Error& e) {
    EXPECT_EQ(std::string(e.what()), "invalid type: integer `2`, expected string or map");
  }
  EXPECT_EQ(new_task_config_opt_from_value(nullptr), std::nullopt);
}

}  // namespace
}  // namespace tw::store
