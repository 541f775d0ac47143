#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <optional>
#include <string>

#include "shell/shell.h"
#include "support/testkit.h"

namespace tw::shell {
namespace {

using Json = nlohmann::json;

// The address check of a child web view is the one the application hands down; a host
// without one refuses every address, and one that passes leaves the headless refusal.
TEST(PluginCalls, ChildWebViewAddressIsCheckedBeforeAnyView) {
  boost::asio::io_context io;
  testkit::NullSink sink;
  dispatch::App app(io, sink);
  Updater updater([] { return std::optional<Updater::Config>(); });

  struct Case {
    const char* name;
    std::function<std::optional<std::string>(std::string_view)> refusal;
    std::string error;
  };
  const Case cases[] = {
      {"no check set up", nullptr, "bad url: no address check is set up"},
      {"refused", [](std::string_view url) { return std::optional<std::string>("no " + std::string(url)); },
       "bad url: no file:///etc/passwd"},
      {"allowed", [](std::string_view) { return std::optional<std::string>(); },
       "no window in headless mode: browser tabs need the desktop window"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PluginHost host{app, updater, [](bool) {}, c.refusal};
    std::optional<std::pair<bool, std::string>> answer;
    dispatch::CommandCall call;
    call.name = "plugin:webview|create_webview";
    call.args = Json{{"options", {{"label", "browser-1"}, {"url", "file:///etc/passwd"}}}};
    call.reply = [&](bool ok, dispatch::Reply value) { answer.emplace(ok, value.value().get<std::string>()); };
    ASSERT_TRUE(handle_plugin_call(host, call));
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->first);
    EXPECT_EQ(answer->second, c.error);
  }
}

}  // namespace
}  // namespace tw::shell
