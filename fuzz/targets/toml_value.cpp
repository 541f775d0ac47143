// config_files::cst::parse_value_text: a value that parses prints back byte for byte.
#include "base/config_files/toml_cst.h"
#include "base/core/core.h"
#include "fuzz/fuzz.h"

using namespace tw::config_files;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto text = tw::fuzz::as_text(data, size);
  try {
    auto v = cst::parse_value_text(text);
    std::string out;
    cst::print_value(v, out);
    TW_FUZZ_CHECK(out == text, "parse_value_text does not print back byte for byte");
  } catch (const cst::ParseError&) {
  }
  return 0;
}
