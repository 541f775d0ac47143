#include "files/files.h"

#include <gtest/gtest.h>

#include "testkit/testkit.h"

namespace tw::files {
namespace {

using Json = nlohmann::json;

struct FakeWindow : dispatch::WindowControl {
  bool files = false;
  bool has_main_window() const override { return true; }
  void raise_main_window() override {}
  bool clipboard_has_files() override { return files; }
};

TEST(ClipboardHasFiles, AsksTheWindowAndIsFalseWithoutOne) {
  testkit::NullSink sink;
  testkit::CommandRunner runner(sink);
  register_commands(runner.dispatcher());
  // Headless: no window.
  EXPECT_EQ(runner.ok("clipboard_has_files", Json::object()), false);
  FakeWindow window;
  runner.app().set_window(&window);
  EXPECT_EQ(runner.ok("clipboard_has_files", Json::object()), false);
  window.files = true;
  EXPECT_EQ(runner.ok("clipboard_has_files", Json::object()), true);
  runner.app().set_window(nullptr);
}

}  // namespace
}  // namespace tw::files
