// The desktop window under a virtual X server: it opens with its title and size, shows
// the page, and screenshots are kept for people to look at (tests/artifacts/window.png with the
// tour of a first start, window-frame.png without it).
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "support/program.h"
#include "support/virtual_display.h"
#include "support/window_program.h"

namespace tw::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(Window, OpensShowsThePageAndIsScreenshot) {
  if (!VirtualDisplay::available()) GTEST_SKIP() << "Xvfb is not installed";
  TempDir root;
  VirtualDisplay xvfb;
  const std::string display = xvfb.name();
  ASSERT_FALSE(display.empty()) << "Xvfb did not start";

  WindowProgram program(root.path(), xvfb);
  std::string tree;
  ASSERT_TRUE(program.wait_for_window(&tree));
  EXPECT_NE(tree.find("1280x800"), std::string::npos) << tree;
  // The window carries the packaged logo as its icon.
  const std::string icon = capture("DISPLAY=" + display + " xprop -name TarnWheel _NET_WM_ICON 2>&1 | head -c 200");
  EXPECT_EQ(icon.rfind("_NET_WM_ICON(CARDINAL) = ", 0), 0u) << icon;
  EXPECT_EQ(program.stderr_text().find("[icon]"), std::string::npos) << program.stderr_text();

  // The page in the window ran its script: it connected back to the program.
  ASSERT_TRUE(program.wait_for_page());
  // GTK and WebKit refuse a setting they do not accept with a critical message and go on
  // without it: the window's settings all took.
  EXPECT_EQ(program.stderr_text().find("CRITICAL"), std::string::npos) << program.stderr_text();

  // Once it has painted, a screenshot is kept; a blank view is one colour.
  fs::path artifacts = fs::path(TW_SOURCE_DIR) / "tests" / "artifacts";
  fs::create_directories(artifacts);
  fs::path shot = artifacts / "window.png";
  size_t colours = 0;
  EXPECT_TRUE(wait_until([&] { return (colours = screen_colours(display, shot)) >= 3; },
                         kWindowLimit, 500ms))
      << "the window shows nothing (" << colours << " colours); " << program.diagnosis();

  // The frame itself, without the tour that a first start opens over it: every icon of the
  // sidebar, the title bar, the pane header and the composer, drawn by the real WebKitGTK view
  // (tests/artifacts/window-frame.png, for people to look at for missing-glyph boxes).
  if (capture("command -v xdotool").empty()) GTEST_SKIP() << "xdotool is not installed";
  const std::string x = "DISPLAY=" + display + " xdotool ";
  const std::string id = program.window_id();
  ASSERT_FALSE(id.empty()) << "no window named TarnWheel";
  capture(x + "windowfocus --sync " + id + " 2>/dev/null");
  capture(x + "mousemove --window " + id + " 640 22 click 1 2>/dev/null");
  capture(x + "key --clearmodifiers Escape 2>/dev/null");
  fs::path frame = artifacts / "window-frame.png";
  std::string before = capture("convert " + shot.string() + " -format %# info: 2>/dev/null");
  std::string after;
  wait_until(
      [&] {
        after = screenshot(display, frame, "%#");
        return !after.empty() && after != before;
      },
      kWindowLimit, 500ms);
  // Leaving the tour lifts its dimming: the picture changes.
  EXPECT_NE(after, before) << "the tour did not close";
}

// The page's URL carries the launch secret. Nothing the window leaves on disk may hold it
// where another local user can read it: that user runs a grep over the whole home as uid
// 65534, through folders opened to others as a usual home is.
TEST(Window, LeavesNoSecretReadableByAnotherUser) {
  if (!VirtualDisplay::available()) GTEST_SKIP() << "Xvfb is not installed";
  if (geteuid() != 0 || capture("command -v setpriv").empty()) GTEST_SKIP() << "needs root and setpriv";
  TempDir root;
  VirtualDisplay xvfb;
  const std::string display = xvfb.name();
  ASSERT_FALSE(display.empty()) << "Xvfb did not start";

  const fs::path err_path = root.path() / "program.stderr";
  {
    WindowProgram program(root.path(), xvfb);
    ASSERT_TRUE(program.wait_for_page());
    // Time for the view to write its records, then the program ends as a user closes it.
    std::this_thread::sleep_for(3s);
    program.stop();
  }
  fs::remove(err_path);
  fs::permissions(root.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(root.path() / "home", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                            fs::perms::others_read | fs::perms::others_exec);
  const std::string found = capture("setpriv --reuid=65534 --regid=65534 --clear-groups grep -rlaE 'token=[0-9a-f]{16}' " +
                                    root.path().string() + " 2>/dev/null");
  EXPECT_EQ(found, "") << "another user reads the secret in these files";
}

}  // namespace
}  // namespace tw::testing
