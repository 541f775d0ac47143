// kimi: the [[hooks]] tables of Kimi Code's config.toml read as hook entries, and a
// wire file's text searched backwards for the last usage record.
#include "base/config_files/toml_doc.h"
#include "drivers/kimi/hooks.h"
#include "drivers/kimi/sessions.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto text = tw::fuzz::as_text(data, size);
  tw::kimi::last_kimi_usage_in(text);
  try {
    auto doc = tw::config_files::TomlDocument::parse(text);
    auto tables = tw::kimi::read_kimi_hook_tables(doc);
    auto entries = tw::kimi::read_kimi_hook_entries(doc);
    TW_FUZZ_CHECK(tables.size() == entries.size(), "hook tables and entries differ in number");
  } catch (const tw::config_files::TomlParseError&) {
  }
  return 0;
}
