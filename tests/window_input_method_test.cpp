// The real window under a virtual X server paints its page whatever the locale, the input
// method and the session bus. Under a Chinese locale GTK takes XIM, which with no XIM server
// left the window its background only; the window takes GTK's own input module instead and
// says so once in the log, and leaves alone a module that works.
#include <gtest/gtest.h>
#include <locale.h>

#include <optional>
#include <string>
#include <vector>

#include "support/private_bus.h"
#include "support/program.h"
#include "support/virtual_display.h"
#include "support/window_program.h"

namespace tw::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool locale_generated(const char* name) {
  locale_t l = newlocale(LC_ALL_MASK, name, nullptr);
  if (l) freelocale(l);
  return l != nullptr;
}

struct Case {
  const char* what;
  const char* lang;
  std::optional<std::string> gtk_im_module;
  std::optional<std::string> xmodifiers;
  bool session_bus;
  int starts;
  // What the window's one line about the input method says; empty: there is none.
  std::vector<std::string> said;
};

TEST(WindowInputMethod, PaintsUnderEveryLocaleAndInputMethodWithOrWithoutASessionBus) {
  if (!VirtualDisplay::available()) GTEST_SKIP() << "Xvfb is not installed";
  if (capture("command -v import").empty()) GTEST_SKIP() << "ImageMagick is not installed";
  if (!locale_generated("zh_CN.UTF-8")) {
    GTEST_SKIP()
        << "the zh_CN.UTF-8 locale is not generated on this machine (scripts/setup generates it)";
  }
  const std::string fell_back = "[window] the input method xim ";
  const std::string to_simple =
      " has no server, so the window types through gtk-im-context-simple: ";
  const Case cases[] = {
      {"Chinese, no XIM server, a session bus",
       "zh_CN.UTF-8",
       std::nullopt,
       std::nullopt,
       true,
       3,
       {fell_back + "(the locale's)" + to_simple +
        "no XIM server runs on this display (XMODIFIERS is not set)\n"}},
      {"Chinese, no XIM server, no session bus",
       "zh_CN.UTF-8",
       std::nullopt,
       std::nullopt,
       false,
       3,
       {fell_back + "(the locale's)" + to_simple +
        "no XIM server runs on this display (XMODIFIERS is not set)\n"}},
      {"XIM asked for by name, for a server that is not there",
       "zh_CN.UTF-8",
       "xim",
       "@im=fcitx",
       false,
       1,
       {fell_back + "(from GTK_IM_MODULE)" + to_simple +
        "no XIM server runs on this display (XMODIFIERS=@im=fcitx)\n"}},
      {"XIM with no server asked for",
       "C.UTF-8",
       "xim",
       "@im=none",
       false,
       1,
       {fell_back + "(from GTK_IM_MODULE)" + to_simple +
        "no XIM server is asked for (XMODIFIERS=@im=none)\n"}},
      {"GTK's own module asked for by name, which needs no server",
       "zh_CN.UTF-8",
       "gtk-im-context-simple",
       std::nullopt,
       false,
       1,
       {}},
      {"a module that needs no server, first in a list",
       "zh_CN.UTF-8",
       "not-installed:ipa",
       std::nullopt,
       false,
       1,
       {}},
      {"the plain locale, no session bus", "C.UTF-8", std::nullopt, std::nullopt, false, 2, {}},
  };
  const fs::path artifacts = fs::path(TW_SOURCE_DIR) / "tests" / "artifacts";
  fs::create_directories(artifacts);
  for (const Case& c : cases) {
    // One display for a case's starts: a display number given up and taken again at once
    // can still be refused to the next window.
    VirtualDisplay display;
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
    for (int start = 1; start <= c.starts; ++start) {
      SCOPED_TRACE(std::string(c.what) + ", start " + std::to_string(start));
      TempDir root;
      std::optional<PrivateBus> bus;
      if (c.session_bus) bus.emplace();
      WindowOptions options;
      for (const char* name :
           {"LANGUAGE", "LC_ALL", "LC_CTYPE", "LC_MESSAGES", "GTK_IM_MODULE", "XMODIFIERS",
            "QT_IM_MODULE", "DBUS_SESSION_BUS_ADDRESS", "IBUS_ADDRESS"}) {
        options.env[name] = std::nullopt;
      }
      options.env["LANG"] = c.lang;
      if (c.gtk_im_module) options.env["GTK_IM_MODULE"] = *c.gtk_im_module;
      if (c.xmodifiers) options.env["XMODIFIERS"] = *c.xmodifiers;
      if (bus) {
        ASSERT_FALSE(bus->address().empty()) << "dbus-run-session did not start";
        options.env["DBUS_SESSION_BUS_ADDRESS"] = bus->address();
      }
      WindowProgram program(root.path(), display, options);
      ASSERT_TRUE(program.wait_for_page());
      // A window that draws nothing, or the bare background, shows one or two colours.
      const fs::path shot = artifacts / "window-input-method.png";
      size_t colours = 0;
      EXPECT_TRUE(wait_until([&] { return (colours = screen_colours(display.name(), shot)) >= 50; },
                             kWindowLimit, 500ms))
          << "the window shows its background only, " << colours
          << " colours (tests/artifacts/window-input-method.png); " << program.diagnosis();
      const std::string err = program.stderr_text();
      size_t lines = 0;
      for (size_t at = err.find("[window] the input method"); at != std::string::npos;
           at = err.find("[window] the input method", at + 1)) {
        ++lines;
      }
      EXPECT_EQ(lines, c.said.size()) << err;
      for (const std::string& line : c.said)
        EXPECT_NE(err.find(line), std::string::npos) << line << "\n" << err;
      EXPECT_EQ(err.find("CRITICAL"), std::string::npos) << err;
    }
  }
}

}  // namespace
}  // namespace tw::testing
