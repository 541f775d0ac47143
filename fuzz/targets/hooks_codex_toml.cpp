// hooks: the hook groups of a Codex config.toml (never fails), a new group appended and
// removed again; and a group as the front end sends it (JSON after a "\n---\n" line) with
// its id text (the first line). Refusals are AppErrors.
#include <nlohmann/json.hpp>

#include "base/config_files/toml_doc.h"
#include "base/core/core.h"
#include "drivers/codex/hooks.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [toml, rest] = tw::fuzz::cut(tw::fuzz::as_text(data, size), "\n---\n");
  auto [id_text, group_json] = tw::fuzz::cut(rest, "\n");
  try {
    auto id = tw::hooks::parse_hook_group_id(id_text);
    TW_FUZZ_CHECK(tw::hooks::parse_hook_group_id(tw::hooks::format_hook_group_id(id.source_key, id.event, id.index)) ==
                      id,
                  "a hook group id does not read back");
  } catch (const tw::AppError&) {
  }
  std::optional<tw::hooks::HookGroupInput> input;
  auto j = nlohmann::json::parse(group_json, nullptr, false);
  if (!j.is_discarded()) {
    try {
      input = tw::hooks::hook_group_input_from_json(j);
      tw::hooks::validate_hook_group(input->event, input->actions);
      tw::hooks::json_to_toml_value(j);
    } catch (const tw::AppError&) {
      input.reset();
    }
  }
  try {
    auto doc = tw::config_files::TomlDocument::parse(toml);
    auto before = tw::hooks::codex_hook_groups_of(doc, tw::hooks::HookScope::kUser);
    for (const auto& g : before) tw::hooks::hook_group_to_json(g).dump();
    if (input) {
      try {
        auto index = tw::hooks::codex_append_hook_group(doc, *input);
        auto after = tw::hooks::codex_hook_groups_of(doc, tw::hooks::HookScope::kUser);
        TW_FUZZ_CHECK(after.size() == before.size() + 1, "an appended hook group is not listed");
        auto again = tw::config_files::TomlDocument::parse(doc.to_string());
        TW_FUZZ_CHECK(tw::hooks::codex_hook_groups_of(again, tw::hooks::HookScope::kUser).size() == after.size(),
                      "a written hook group does not read back");
        tw::hooks::codex_remove_hook_group(doc, tw::hooks::HookGroupId{tw::hooks::hook_source_key(tw::hooks::hook_source_of_scope(tw::hooks::HookScope::kUser)), input->event, index});
      } catch (const tw::AppError&) {
      }
    }
  } catch (const tw::config_files::TomlParseError&) {
  }
  return 0;
}
