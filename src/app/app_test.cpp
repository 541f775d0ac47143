#include "app/app.h"

#include <gtest/gtest.h>

namespace tw::app {
namespace {

TEST(AppendBrowserArgument, Cases) {
  const std::string flag = "--disable-features=CalculateNativeWinOcclusion";
  struct Case {
    const char* name;
    std::optional<std::string> current;
    std::string expected;
  };
  const Case cases[] = {
      {"unset", std::nullopt, flag},
      {"one other argument", "--foo", "--foo " + flag},
      {"spaces kept untrimmed", "  --foo  ", "  --foo   " + flag},
      {"already a piece", "--a\t" + flag + "  --b", "--a\t" + flag + "  --b"},
      {"listed with another feature", "--disable-features=CalculateNativeWinOcclusion,Other",
       "--disable-features=CalculateNativeWinOcclusion,Other " + flag},
      {"white space only", " \t ", flag},
      {"empty", "", flag},
      {"different case is another piece", "--DISABLE-features=CalculateNativeWinOcclusion",
       "--DISABLE-features=CalculateNativeWinOcclusion " + flag},
      {"unicode space separates", "--a\xe3\x80\x80" + flag, "--a\xe3\x80\x80" + flag},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(append_browser_argument(c.current, flag), c.expected);
  }
}

TEST(LaunchOptions, SwitchesAndFiles) {
  auto o = parse_launch_options({"--headless", "--port", "8123", "a.txt", "-x"});
  ASSERT_TRUE(o);
  EXPECT_TRUE(o->headless);
  EXPECT_EQ(o->port, 8123);
  EXPECT_EQ(o->args, (std::vector<std::string>{"--headless", "a.txt", "-x"}));
  EXPECT_EQ(parse_launch_options({"--port=9"})->port, 9);
  EXPECT_FALSE(parse_launch_options({"--port"}));
  EXPECT_FALSE(parse_launch_options({"--port", "70000"}));
  EXPECT_FALSE(parse_launch_options({"--port", "12x"}));
}

}  // namespace
}  // namespace tw::app
