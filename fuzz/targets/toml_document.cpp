// config_files: parse_document prints back byte for byte; a TomlDocument that parses
// prints back the same bytes and reads the same values as toml++.
#include "base/config_files/toml_cst.h"
#include "base/config_files/toml_test_util.h"
#include "base/core/core.h"
#include "fuzz/fuzz.h"

using namespace tw::config_files;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto text = tw::fuzz::as_text(data, size);
  try {
    auto parsed = cst::parse_document(text);
    std::string out = parsed.bom ? "\xEF\xBB\xBF" : "";
    for (const auto& s : parsed.statements) cst::print_statement(s, out);
    TW_FUZZ_CHECK(out == text, "parse_document does not print back byte for byte");
  } catch (const cst::ParseError&) {
  }
  std::optional<TomlDocument> doc;
  try {
    doc = TomlDocument::parse(text);
  } catch (const TomlParseError&) {
    return 0;
  }
  TW_FUZZ_CHECK(doc->to_string() == text, "TomlDocument does not print back byte for byte");
  auto ours = testing::canon(*doc->get({}));
  auto theirs = testing::tomlpp_canon(std::string(text));
  TW_FUZZ_CHECK(ours == theirs, ("toml++ reads other values: ours " + ours.dump() + " toml++ " + theirs.dump()));
  return 0;
}
