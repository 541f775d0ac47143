// hermes: a config.yaml text through the YAML tree; whatever parses is written back and
// reads back as the same tree.
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "base/config_files/yaml_tree.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::optional<tw::config_files::YamlValue> tree;
  try {
    tree = tw::config_files::parse_yaml(tw::fuzz::as_text(data, size));
  } catch (const std::runtime_error&) {
    return 0;
  }
  if (!tree) return 0;
  tree->to_json();
  std::string text;
  try {
    text = tw::config_files::emit_yaml(*tree);
  } catch (const std::runtime_error& e) {
    tw::fuzz::fail(std::string("a parsed tree does not write: ") + e.what());
  }
  std::optional<tw::config_files::YamlValue> again;
  try {
    again = tw::config_files::parse_yaml(text);
  } catch (const std::runtime_error& e) {
    tw::fuzz::fail(std::string("the written tree does not read back: ") + e.what());
  }
  TW_FUZZ_CHECK(again && *again == *tree, "the written tree reads back different");
  return 0;
}
