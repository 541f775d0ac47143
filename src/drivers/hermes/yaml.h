// The YAML value tree Hermes's config.yaml is edited in, under Hermes's own names.
#pragma once

#include "base/config_files/yaml_tree.h"

namespace tw::hermes {

using config_files::emit_yaml;
using config_files::kMaxYamlDepth;
using config_files::parse_yaml;
using config_files::resolve_plain_scalar;
using config_files::yaml_from_json;
using config_files::YamlEntry;
using config_files::YamlValue;

}  // namespace tw::hermes
