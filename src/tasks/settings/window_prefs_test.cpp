#include "store/settings.h"
#include "tasks/settings/test_support.h"

namespace tw::config_cmds::testing {
namespace {

class WindowPrefsTest : public ConfigTest {};

TEST_F(WindowPrefsTest, ChangesMergeAndRemoveAndAReplaceStartsAfresh) {
  EXPECT_EQ(ok("get_window_prefs", Json::object()), Json::object());
  ok("set_window_prefs", {{"changes", {{"theme", "light"}, {"locale", "en"}, {"pane-layout", "{\"v\":1,\"t\":\"草稿\"}"}}}});
  ok("set_window_prefs", {{"changes", {{"locale", nullptr}, {"tour-completed", "1"}}}});
  EXPECT_EQ(ok("get_window_prefs", Json::object()),
            (Json{{"theme", "light"}, {"pane-layout", "{\"v\":1,\"t\":\"草稿\"}"}, {"tour-completed", "1"}}));
  ok("set_window_prefs", {{"changes", {{"theme", "eyecare"}}}, {"replace", true}});
  EXPECT_EQ(ok("get_window_prefs", Json::object()), (Json{{"theme", "eyecare"}}));
}

TEST_F(WindowPrefsTest, ValuesOtherThanTextOrNullAreRefusedAndChangeNothing) {
  ok("set_window_prefs", {{"changes", {{"theme", "light"}}}});
  struct Case {
    const char* name;
    Json args;
  };
  const Case cases[] = {
      {"a number", {{"changes", {{"theme", 3}}}}},
      {"an object", {{"changes", {{"theme", {{"a", 1}}}}}}},
      {"no map", {{"changes", Json::array({"theme"})}}},
      {"missing", Json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(err("set_window_prefs", c.args), "");
  }
  EXPECT_EQ(ok("get_window_prefs", Json::object()), (Json{{"theme", "light"}}));
}

TEST_F(WindowPrefsTest, AnUnreadableStoredValueReadsAsNoPreferences) {
  {
    auto g = db_->lock();
    store::set_setting(*g, "window_prefs", "{\"theme\": \"li");
  }
  EXPECT_EQ(ok("get_window_prefs", Json::object()), Json::object());
  ok("set_window_prefs", {{"changes", {{"theme", "dark"}}}});
  EXPECT_EQ(ok("get_window_prefs", Json::object()), (Json{{"theme", "dark"}}));
}

}  // namespace
}  // namespace tw::config_cmds::testing
