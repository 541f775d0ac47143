#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include "app/deployment.h"
#include "support/capture_stderr.h"

namespace tw::app {
namespace {

namespace fs = std::filesystem;

struct TempFolder {
  fs::path path;
  TempFolder() {
    std::string tmpl = tw_temp_template("tw-deploy-XXXXXX");
    path = mkdtemp(tmpl.data());
  }
  ~TempFolder() { fs::remove_all(path); }
};

TEST(Deployment, FileOverBuiltInDefaults) {
  const bots::BotEndpoints defaults;
  struct Case {
    const char* name;
    std::optional<std::string> file;  // none: no file
    bots::BotEndpoints expect;
    bool logs;
  };
  const Case cases[] = {
      {"no file", std::nullopt, defaults, false},
      {"some keys", R"({"ilinkBaseUrl":"http://127.0.0.1:9/ilink","feishuOpenUrl":"http://127.0.0.1:8","other":1})",
       {"http://127.0.0.1:9/ilink", defaults.feishu_accounts_url, "http://127.0.0.1:8"}, false},
      {"a value that is not text", R"({"feishuAccountsUrl":5,"ilinkBaseUrl":""})", defaults, true},
      {"not JSON", "{", defaults, true},
      {"not an object", R"(["x"])", defaults, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder dir;
    if (c.file) std::ofstream(dir.path / "deployment.json") << *c.file;
    ::tw::testing::capture_stderr();
    bots::BotEndpoints got = bot_endpoints(platform::load_deployment(dir.path));
    const std::string err = ::tw::testing::captured_stderr();
    EXPECT_EQ(got.ilink_base_url, c.expect.ilink_base_url);
    EXPECT_EQ(got.feishu_accounts_url, c.expect.feishu_accounts_url);
    EXPECT_EQ(got.feishu_open_url, c.expect.feishu_open_url);
    EXPECT_EQ(err.rfind("[deployment] ", 0) == 0, c.logs) << err;
  }
}

}  // namespace
}  // namespace tw::app
