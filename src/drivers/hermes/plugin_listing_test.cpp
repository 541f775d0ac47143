// Hermes' plugin listing and argument lists.
#include "drivers/hermes/plugin_listing.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/core/core.h"

namespace tw::hermes {
namespace {

TEST(HermesPluginListing, JsonAndTextForms) {
  EXPECT_EQ(
      hermes_plugin_listing(R"([{"name":"a","status":"enabled"},{"name":"b","status":"Enabled"}])")
          .dump(),
      R"({"installed":[)"
      R"({"id":"a","name":"a","marketplace":"hermes","version":"","scope":"","enabled":true,"description":"","components":[],"displayName":"","category":""},)"
      R"({"id":"b","name":"b","marketplace":"hermes","version":"","scope":"","enabled":false,"description":"","components":[],"displayName":"","category":""}],)"
      R"("available":[]})");
  // Not the JSON form: the text form, which may give nothing.
  auto text = hermes_plugin_listing("Plugins:\n  enabled  web  0.1\n  not enabled mail\n");
  EXPECT_EQ(text["installed"].size(), 2u);
  EXPECT_EQ(text["installed"][1]["id"], "mail");
  EXPECT_EQ(text["installed"][1]["enabled"], false);
  EXPECT_EQ(hermes_plugin_listing(R"([{"name":"a"}])")["installed"].size(), 0u);
  EXPECT_EQ(hermes_plugin_listing("").dump(), R"({"installed":[],"available":[]})");
  EXPECT_EQ(hermes_plugin_listing("nothing here").dump(), R"({"installed":[],"available":[]})");
}

TEST(HermesPluginArgs, Table) {
  using V = std::vector<std::string>;
  EXPECT_EQ(hermes_plugin_list_args(), (V{"plugins", "list", "--json"}));
  EXPECT_EQ(hermes_plugin_install_args("u/r"), (V{"plugins", "install", "u/r"}));
  EXPECT_EQ(hermes_plugin_uninstall_args("p"), (V{"plugins", "uninstall", "p"}));
  EXPECT_EQ(hermes_plugin_toggle_args("p", false), (V{"plugins", "disable", "p"}));
}

TEST(HermesPluginArgs, ValuesThatWouldBeOptionsAreRefused) {
  auto text = [](auto f) {
    try {
      f();
    } catch (const AppError& e) {
      return std::string(e.what());
    }
    return std::string("(accepted)");
  };
  EXPECT_EQ(text([] { hermes_plugin_toggle_args("-x", true); }), "invalid input: 非法的插件 id:-x");
}

}  // namespace
}  // namespace tw::hermes
