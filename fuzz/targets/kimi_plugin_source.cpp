// kimi: a plugin source as typed (GitHub URL, web URL or folder): its form, its trust
// and, for GitHub, the archive URL built from it.
#include "base/core/core.h"
#include "drivers/kimi/plugins/plugins.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto text = tw::fuzz::as_text(data, size);
  tw::kimi::plugin_source_form(text);
  tw::kimi::classify_plugin_trust(text);
  tw::kimi::marketplace_file_stem(text);
  try {
    auto s = tw::kimi::parse_github_plugin_url(text);
    TW_FUZZ_CHECK(!s.owner.empty() && !s.repo.empty(), "a GitHub source without owner or repository");
    auto url = tw::kimi::github_archive_url(s, "https://codeload.github.com");
    TW_FUZZ_CHECK(url.starts_with("https://codeload.github.com/"), "an archive URL off its base");
  } catch (const tw::AppError&) {
  }
  return 0;
}
