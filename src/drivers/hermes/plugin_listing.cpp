// Hermes' plugin listing, in its JSON form or else its text form, and its "plugins"
// subcommands' argument lists.
#include "drivers/hermes/plugin_listing.h"

#include <nlohmann/json.hpp>

#include "base/json/json.h"

namespace tw::hermes {

using plugins::OrderedJson;

OrderedJson hermes_plugin_listing(std::string_view output) {
  std::vector<std::pair<std::string, bool>> items;
  try {
    items = json::read_text(output, [](const json::Node& root) {
      return json::as_list(root, [](const json::Node& v) {
        std::string name, status;
        json::Record("RawItem")
            .required("name", name, json::as_string)
            .required("status", status, json::as_string)
            .read(v);
        return std::make_pair(name, status == "enabled");
      });
    });
  } catch (const json::Error&) {
    items = plugins::parse_plugin_list_text(output);
  }
  OrderedJson inst = OrderedJson::array();
  for (auto& [name, enabled] : items)
    inst.push_back(plugins::installed_plugin_json(name, name, "hermes", "", "", enabled, "", {}));
  return plugins::plugin_listing_json(std::move(inst), OrderedJson::array());
}

std::vector<std::string> hermes_plugin_list_args() {
  return {"plugins", "list", "--json"};
}
std::vector<std::string> hermes_plugin_install_args(std::string_view id) {
  return {"plugins", "install", plugins::plugin_id_arg(id)};
}
std::vector<std::string> hermes_plugin_uninstall_args(std::string_view id) {
  return {"plugins", "uninstall", plugins::plugin_id_arg(id)};
}
std::vector<std::string> hermes_plugin_toggle_args(std::string_view id, bool enabled) {
  return {"plugins", enabled ? "enable" : "disable", plugins::plugin_id_arg(id)};
}

}  // namespace tw::hermes
