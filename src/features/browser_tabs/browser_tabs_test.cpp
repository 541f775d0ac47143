#include "features/browser_tabs/browser_tabs.h"

#include <gtest/gtest.h>

#include <map>

#include "support/testkit.h"

namespace tw::browser_tabs {
namespace {

using Json = nlohmann::json;

TEST(UrlCheck, OnlyHttpHttpsAndAboutBlankAreLoaded) {
  struct Case {
    std::string url;
    std::string refusal;  // empty: loaded
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/a?b=1#c", ""},
      {"https://example.com", ""},
      {"HTTPS://Example.com/路径", "invalid address: "},  // raw non-ASCII is not an address yet
      {"HTTPS://Example.com/%E8%B7%AF", ""},
      {"about:blank", ""},
      {"ABOUT:BLANK", ""},
      {"about:config", "scheme about: is not opened in a tab (only http, https and about:blank)"},
      {"file:///etc/passwd", "scheme file: is not opened in a tab (only http, https and about:blank)"},
      {"javascript:alert(1)", "scheme javascript: is not opened in a tab (only http, https and about:blank)"},
      {"JavaScript:alert(1)", "scheme javascript: is not opened in a tab (only http, https and about:blank)"},
      {"data:text/html,<script>x</script>", "scheme data: is not opened in a tab (only http, https and about:blank)"},
      {"blob:https://example.com/1234", "scheme blob: is not opened in a tab (only http, https and about:blank)"},
      {"example.com", "relative URL without a base"},
      {"example.com:8080/x", "scheme example.com: is not opened in a tab (only http, https and about:blank)"},
      {"//example.com/x", "relative URL without a base"},
      {"/etc/passwd", "relative URL without a base"},
      {"", "relative URL without a base"},
      {" https://example.com", "relative URL without a base"},
      {"https://user:pw@example.com/", "a user name or password in the address is not allowed"},
      {"https://user@example.com/", "a user name or password in the address is not allowed"},
      {"http:///path", "empty host"},
      {"https://exa mple.com/", "invalid address: "},
      {"https://example.com/\njavascript:x", "invalid address: "},
      {"http:\\\\example.com\\x", "invalid address: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = url_refusal(c.url);
    if (c.refusal.empty()) {
      EXPECT_FALSE(got) << *got;
    } else {
      ASSERT_TRUE(got);
      if (c.refusal.ends_with(": ")) EXPECT_TRUE(got->starts_with(c.refusal)) << *got;
      else EXPECT_EQ(*got, c.refusal);
    }
  }
}

TEST(UrlCheck, LengthLimitAndErrorText) {
  std::string longest = "https://example.com/" + std::string(kMaxUrlBytes - 20, 'a');
  EXPECT_FALSE(url_refusal(longest));
  EXPECT_EQ(url_refusal(longest + "a"), "the address is 65537 bytes long, more than 65536");
  try {
    check_navigable_url("example.com");
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "bad url: relative URL without a base");
  }
}

TEST(Channel, FragmentMailboxDecoding) {
  struct Case {
    std::string name, url, message, error;
    bool from_channel;
  };
  // {"t":"nav","title":"标题"} in Base64.
  const std::string chinese = "eyJ0IjoibmF2IiwidGl0bGUiOiLmoIfpopgifQ==";
  const Case cases[] = {
      {"message", "http://x/a?q=1#__tw=" + chinese, R"({"t":"nav","title":"标题"})", "", true},
      {"empty message", "http://x/#__tw=", "", "", true},
      {"no fragment", "http://x/a?q=1", R"({"t":"nav","url":"http://x/a?q=1"})", "", false},
      {"own anchor kept whole", "http://x/doc#section-2", R"({"t":"nav","url":"http://x/doc#section-2"})", "", false},
      {"mark later in the fragment", "http://x/#a#__tw=e30=", R"({"t":"nav","url":"http://x/#a"})", "", false},
      {"mark not first", "http://x/#x__tw=e30=", R"({"t":"nav","url":"http://x/#x__tw=e30="})", "", false},
      {"bad symbol", "http://x/#__tw=e3-=", "", "Invalid symbol 45, offset 2.", true},
      {"missing padding", "http://x/#__tw=e30", "", "Invalid padding", true},
      {"extra padding", "http://x/#__tw=e30==", "", "Invalid padding", true},
      {"url-safe alphabet", "http://x/#__tw=_w==", "", "Invalid symbol 95, offset 0.", true},
      {"length", "http://x/#__tw=e", "", "Invalid input length: 1", true},
      {"non-canonical tail", "http://x/#__tw=e31=", "", "Invalid last symbol 49, offset 2.", true},
      {"percent-escaped", "http://x/#__tw=e30%3D", "", "Invalid symbol 37, offset 3.", true},
      // 0xff, then a lone continuation byte, then a cut-off three-byte sequence.
      {"invalid byte", "http://x/#__tw=/w==", "", "invalid utf-8 sequence of 1 bytes from index 0", true},
      {"lone continuation", "http://x/#__tw=YYA=", "", "invalid utf-8 sequence of 1 bytes from index 1", true},
      {"cut off", "http://x/#__tw=YeaI", "", "incomplete utf-8 byte sequence from index 1", true},
      {"surrogate", "http://x/#__tw=7aCA", "", "invalid utf-8 sequence of 1 bytes from index 0", true},
      {"overlong", "http://x/#__tw=wK8=", "", "invalid utf-8 sequence of 1 bytes from index 0", true},
      {"address that is not UTF-8, mark not first", "http://x/app#\xff\xff_tw=/w==",
       "{\"t\":\"nav\",\"url\":\"http://x/app#\xEF\xBF\xBD\xEF\xBF\xBD_tw=/w==\"}", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      PullResult got = read_channel(c.url);
      EXPECT_TRUE(c.error.empty()) << "decoded " << got.message;
      EXPECT_EQ(got.message, c.message);
      EXPECT_EQ(got.from_channel, c.from_channel);
    } catch (const std::exception& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
}

// Child views kept in memory: what the commands asked of them, in order.
class FakeViews : public dispatch::ChildWebViews {
 public:
  std::map<std::string, std::string> urls;  // label → current address
  std::vector<std::string> log;
  std::optional<std::string> fail_eval;

  bool exists(const std::string& label) override { return urls.count(label) > 0; }
  std::optional<std::string> create(const std::string& label, const std::string& url, double, double, double,
                                    double) override {
    urls[label] = url;
    return std::nullopt;
  }
  std::optional<std::string> eval(const std::string& label, const std::string& script) override {
    log.push_back("eval " + label + " " + script);
    return fail_eval;
  }
  std::optional<std::string> navigate(const std::string& label, const std::string& url) override {
    log.push_back("navigate " + label + " " + url);
    urls[label] = url;
    return std::nullopt;
  }
  std::optional<std::string> url(const std::string& label) override {
    if (!exists(label)) return std::nullopt;
    return urls[label];
  }
  std::optional<std::string> set_position(const std::string& label, double x, double y) override {
    log.push_back("position " + label + " " + std::to_string(int(x)) + "," + std::to_string(int(y)));
    return std::nullopt;
  }
  std::optional<std::string> set_size(const std::string& label, double w, double h) override {
    log.push_back("size " + label + " " + std::to_string(int(w)) + "x" + std::to_string(int(h)));
    return std::nullopt;
  }
  std::optional<std::string> open_devtools(const std::string& label) override {
    log.push_back("devtools " + label);
    return std::nullopt;
  }
  std::optional<std::string> close(const std::string& label) override {
    log.push_back("close " + label);
    urls.erase(label);
    return std::nullopt;
  }
};

class FakeWindow : public dispatch::WindowControl {
 public:
  FakeViews views;
  bool has_main_window() const override { return true; }
  void raise_main_window() override {}
  dispatch::ChildWebViews* child_web_views() override { return &views; }
};

class Commands : public ::testing::Test {
 protected:
  Commands() : runner(sink) {
    register_commands(runner.dispatcher());
    runner.app().set_window(&window);
    window.views.urls["browser-7"] = "http://127.0.0.1:9/page";
  }
  ~Commands() override {
    runner.stop();
    runner.app().set_window(nullptr);
  }
  testkit::NullSink sink;
  FakeWindow window;
  testkit::CommandRunner runner;
};

TEST_F(Commands, UnknownTabs) {
  EXPECT_EQ(runner.ok("browser_pull", {{"tabId", "8"}}), nullptr);
  EXPECT_EQ(runner.ok("browser_close", {{"tabId", "8"}}), nullptr);
  for (std::string cmd : {"browser_back", "browser_forward", "browser_reload", "browser_stop", "browser_inject",
                          "browser_open_devtools"}) {
    SCOPED_TRACE(cmd);
    EXPECT_EQ(runner.err(cmd, {{"tabId", "8"}}), "no webview for tab 8");
  }
  EXPECT_EQ(runner.err("browser_navigate", {{"tabId", "8"}, {"url", "https://x/"}}), "no webview for tab 8");
  EXPECT_EQ(runner.err("browser_set_select_mode", {{"tabId", "8"}, {"on", true}}), "no webview for tab 8");
  EXPECT_TRUE(window.views.log.empty());
}

TEST_F(Commands, HeadlessRefusesClearly) {
  runner.app().set_window(nullptr);
  EXPECT_EQ(runner.err("browser_navigate", {{"tabId", "7"}, {"url", "https://x/"}}),
            "no webview for tab 7: there is no window in headless mode");
  EXPECT_EQ(runner.err("browser_back", {{"tabId", "7"}}), "no webview for tab 7: there is no window in headless mode");
  EXPECT_EQ(runner.ok("browser_pull", {{"tabId", "7"}}), nullptr);
  EXPECT_EQ(runner.ok("browser_close", {{"tabId", "7"}}), nullptr);
}

TEST_F(Commands, NavigateLoadsOnlyCheckedAddresses) {
  for (std::string bad : {"file:///etc/passwd", "javascript:alert(1)", "example.com", "https://a:b@example.com/"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(runner.err("browser_navigate", {{"tabId", "7"}, {"url", bad}}).starts_with("bad url: "));
  }
  EXPECT_TRUE(window.views.log.empty());
  EXPECT_EQ(runner.ok("browser_navigate", {{"tabId", "7"}, {"url", "https://example.com/x"}}), nullptr);
  EXPECT_EQ(window.views.log, std::vector<std::string>{"navigate browser-7 https://example.com/x"});
}

TEST_F(Commands, ScriptsPlacementAndClose) {
  runner.ok("browser_back", {{"tabId", "7"}});
  runner.ok("browser_set_select_mode", {{"tabId", "7"}, {"on", true}});
  runner.ok("browser_set_select_mode", {{"tabId", "7"}, {"on", false}});
  runner.ok("browser_set_visible", {{"tabId", "7"}, {"visible", true}, {"x", 10}, {"y", 20.5}, {"width", 300}, {"height", 200}});
  runner.ok("browser_set_visible", {{"tabId", "7"}, {"visible", false}, {"x", 1}, {"y", 2}, {"width", 3}, {"height", 4}});
  runner.ok("browser_open_devtools", {{"tabId", "7"}});
  const std::vector<std::string> want = {
      "eval browser-7 history.back()",
      "eval browser-7 " + std::string(page_channel_script()) + "\nwindow.__tw_setSelect && window.__tw_setSelect(true);",
      "eval browser-7 window.__tw_setSelect && window.__tw_setSelect(false);",
      "position browser-7 10,20",
      "size browser-7 300x200",
      "size browser-7 0x0",
      "devtools browser-7",
  };
  EXPECT_EQ(window.views.log, want);
  window.views.fail_eval = "the web view is gone";
  EXPECT_EQ(runner.err("browser_reload", {{"tabId", "7"}}), "the web view is gone");
  EXPECT_EQ(runner.ok("browser_close", {{"tabId", "7"}}), nullptr);
  EXPECT_EQ(runner.ok("browser_close", {{"tabId", "7"}}), nullptr);
  EXPECT_EQ(window.views.log.back(), "close browser-7");
  EXPECT_EQ(std::count(window.views.log.begin(), window.views.log.end(), "close browser-7"), 1);
}

TEST_F(Commands, PullTakesTheMessageAndRestoresTheFragment) {
  window.views.urls["browser-7"] = "http://x/app#__tw=eyJ0Ijoib3BlbiIsInVybCI6Imh0dHA6Ly95LyJ9";
  EXPECT_EQ(runner.ok_wire("browser_pull", {{"tabId", "7"}}), R"("{\"t\":\"open\",\"url\":\"http://y/\"}")");
  EXPECT_EQ(window.views.log, std::vector<std::string>{"eval browser-7 " + std::string(kRestoreFragmentScript)});
  // The page has not put its address back yet: the message is not answered twice.
  EXPECT_EQ(runner.ok("browser_pull", {{"tabId", "7"}}), nullptr);
  // Restoring may fail; the message is answered all the same.
  window.views.fail_eval = "gone";
  window.views.urls["browser-7"] = "http://x/app#__tw=eyJ0Ijoib3BlbiIsInVybCI6Imh0dHA6Ly96LyJ9";
  EXPECT_EQ(runner.ok("browser_pull", {{"tabId", "7"}}), R"({"t":"open","url":"http://z/"})");
  window.views.urls["browser-7"] = "http://x/app#/route";
  EXPECT_EQ(runner.ok("browser_pull", {{"tabId", "7"}}), R"({"t":"nav","url":"http://x/app#/route"})");
  window.views.urls["browser-7"] = "http://x/app#__tw=%%%";
  EXPECT_EQ(runner.err("browser_pull", {{"tabId", "7"}}), "Invalid symbol 37, offset 0.");
}

}  // namespace
}  // namespace tw::browser_tabs
