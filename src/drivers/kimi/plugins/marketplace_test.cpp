#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "drivers/kimi/kimi.h"
#include "drivers/kimi/plugins/test_server.h"
#include "support/testkit.h"

namespace tw::kimi {
namespace {

namespace asio = boost::asio;
using testing::FileServer;
using testkit::read_file;
using testkit::ScopedEnv;
using testkit::TempDir;
using testkit::write_file;

TEST(KimiMarketplace, FileStems) {
  struct Case {
    std::string name, stem;
  };
  const Case cases[] = {
      {"official", "official"},
      {"a/b.c d", "a_b_c_d"},
      {"市场-一", "市场-一"},
      {"x\xff", "x_"},
      {"a：b", "a_b"},
      {"Ünï", "Ünï"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(marketplace_file_stem(c.name), c.stem);
  }
}

class KimiMarketplaceFlow : public ::testing::Test {
 protected:
  void refresh() {
    asio::io_context io;
    KimiPluginSettings s = kimi_plugin_settings();
    s.marketplace_url = server_.url("/api/plugins/marketplace");
    s.marketplace_timeout = std::chrono::seconds(1);
    s.max_marketplace_bytes = 1 << 20;
    auto f = asio::co_spawn(io, refresh_kimi_marketplace(s), asio::use_future);
    io.run();
    f.get();
  }
  fs::path dir() const { return home_ / "plugins" / "marketplace"; }
  TempDir home_;
  ScopedEnv env_{"KIMI_CODE_HOME", home_.path().string()};
  FileServer server_;
};

TEST_F(KimiMarketplaceFlow, RefreshWritesTheCacheAndBadAnswersLeaveIt) {
  EXPECT_TRUE(list_kimi_marketplace_plugins().empty());  // nothing fetched yet: empty, no error
  server_.set("/api/plugins/marketplace",
              {200, R"({"name":"kimi/official","plugins":[{"id":"a","source":"https://github.com/x/a"}]})", "application/json"});
  refresh();
  const std::string cached = read_file(dir() / "kimi_official.json");
  EXPECT_EQ(cached,
            "{\n  \"name\": \"kimi/official\",\n  \"url\": \"\",\n  \"plugins\": [\n    {\n      \"id\": \"a\",\n"
            "      \"display_name\": null,\n      \"source\": \"https://github.com/x/a\"\n    }\n  ]\n}");
  struct Case {
    const char* name;
    FileServer::Answer answer;
  };
  const Case cases[] = {
      {"html", {200, "<html><body>maintenance</body></html>", "text/html"}},
      {"status 500", {500, "{}", "application/json"}},
      {"no name", {200, R"({"plugins":[]})", "application/json"}},
      {"huge", {200, std::string(2 << 20, ' '), "application/json"}},
      {"slow", {200, R"({"name":"kimi/official"})", "application/json", std::chrono::seconds(3)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.set("/api/plugins/marketplace", c.answer);
    refresh();
    EXPECT_EQ(read_file(dir() / "kimi_official.json"), cached);
    ASSERT_EQ(list_kimi_marketplace_plugins().size(), 1u);
  }
}

TEST_F(KimiMarketplaceFlow, CacheOrderDuplicatesAndUnreadableEntries) {
  write_file(dir() / "b.json", R"({"name":"b","plugins":[{"id":"x","display_name":"From B","source":"s-b"},{"id":"y","source":"s-y"}]})");
  write_file(dir() / "a.json", R"({"name":"a","plugins":[{"id":"x","display_name":"From A","source":"s-a"}]})");
  write_file(dir() / "junk.txt", "not json");
  auto list = list_kimi_marketplace_plugins();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].display_name, "From A");  // the file that sorts first wins
  EXPECT_EQ(list[1].id, "y");
  auto json = kimi_plugin_list_json({}, list);
  EXPECT_EQ(json.dump(), R"({"installed":[],"available":[{"id":"x","display_name":"From A","source":"s-a"},{"id":"y","display_name":null,"source":"s-y"}]})");
  fs::create_directories(dir() / "sub");
  try {
    list_kimi_marketplace_plugins();
    ADD_FAILURE() << "a folder in the cache must fail the read";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "io error: read " + (dir() / "sub").string() + ": Is a directory");
  }
}

}  // namespace
}  // namespace tw::kimi
