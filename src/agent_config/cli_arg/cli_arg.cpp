#include "agent_config/cli_arg/cli_arg.h"

namespace tw::agent_config {

store::CliKind cli_arg(dispatch::Args& a) {
  nlohmann::json v = a.value("cli");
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

}  // namespace tw::agent_config
