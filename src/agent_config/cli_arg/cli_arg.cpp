#include "agent_config/cli_arg/cli_arg.h"

#include <optional>

#include <nlohmann/json.hpp>

namespace tw::agent_config {

namespace {

store::CliKind family_of(dispatch::Args& a, const nlohmann::json& v) {
  auto fail = [&](const std::string& why) {
    return dispatch::ArgError("invalid args `cli` for command `" + std::string(a.command()) + "`: " + why);
  };
  if (!v.is_string()) throw fail("invalid type: " + dispatch::describe_json(v) + ", expected a string");
  try {
    return store::enum_from_str<store::CliKind>(v.get<std::string>());
  } catch (const std::exception& e) {
    throw fail(e.what());
  }
}

}  // namespace

store::CliKind cli_arg(dispatch::Args& a) { return family_of(a, a.value("cli")); }

store::CliKind cli_arg_or(dispatch::Args& a, store::CliKind fallback) {
  std::optional<nlohmann::json> v = a.opt_value("cli");
  if (!v || v->is_null()) return fallback;
  return family_of(a, *v);
}

}  // namespace tw::agent_config
