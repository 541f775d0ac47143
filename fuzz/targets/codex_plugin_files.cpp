// codex: the text of `codex plugin list`, a marketplace file, a plugin manifest, a
// marketplace record and the `marketplaces` table of config.toml, each read from the same
// bytes; version folder names order consistently.
#include "agent_config/plugins/plugins.h"
#include "base/config_files/toml_doc.h"
#include "base/core/core.h"
#include "base/json/json.h"
#include "drivers/codex/codex.h"
#include "drivers/codex/marketplaces.h"
#include "drivers/codex/plugins.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto text = tw::fuzz::as_text(data, size);
  auto refs = tw::codex::parse_codex_plugin_list(text);
  tw::codex::read_codex_marketplace(text);
  tw::codex::parse_codex_plugin_manifest(text);
  try {
    tw::plugins::read_marketplace_source(text);
  } catch (const tw::AppError&) {
  } catch (const tw::json::Error&) {
  }
  try {
    auto doc = tw::config_files::TomlDocument::parse(text);
    for (const auto& r : refs) tw::codex::read_codex_marketplace_config(doc, r.name);
    tw::codex::read_codex_marketplace_config(doc, "openai-curated");
  } catch (const tw::config_files::TomlParseError&) {
  }
  // The first two lines as version folder names.
  auto ls = tw::fuzz::lines(text);
  if (ls.size() >= 2) {
    int ab = tw::codex::compare_version_dirs(ls[0], ls[1]);
    int ba = tw::codex::compare_version_dirs(ls[1], ls[0]);
    TW_FUZZ_CHECK((ab < 0) == (ba > 0) && (ab == 0) == (ba == 0), "version folders order differently both ways");
    TW_FUZZ_CHECK(tw::codex::compare_version_dirs(ls[0], ls[0]) == 0, "a version folder is not equal to itself");
  }
  return 0;
}
