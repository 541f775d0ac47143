#include "features/open_with/open_with.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <fstream>

namespace tw::open_with {
namespace {

namespace fs = std::filesystem;

class OpenWithTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = tw_temp_template("tw-open-with-XXXXXX");
    dir_ = mkdtemp(tmpl.data());
    std::ofstream(dir_ / "a.txt") << "a";
    std::ofstream(dir_ / "prog") << "#!/bin/sh";
    fs::create_directory(dir_ / "folder");
    fs::create_symlink(dir_ / "prog", dir_ / "prog-link");
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(OpenWithTest, FirstLaunchKeepsOneSpellingOfEachExistingFile) {
  std::string a = (dir_ / "a.txt").string();
  std::string a_again = dir_.string() + "//./a.txt";
  auto files = open_with_files_from_args(
      {(dir_ / "prog").string(), "--flag", (dir_ / "missing.txt").string(),
       (dir_ / "folder").string(), a, a_again, (dir_ / "prog-link").string()},
      dir_ / "prog");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].string(), a);
}

TEST_F(OpenWithTest, RelativePathsResolveAgainstTheWorkingFolder) {
  auto old = fs::current_path();
  fs::current_path(dir_);
  auto files = open_with_files_from_args({"a.txt"}, "/nonexistent/prog");
  fs::current_path(old);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].string(), "a.txt");
}

TEST(PendingOpenFiles, CollectSkipsHeldPathsAndTakeEmpties) {
  PendingOpenFiles pending;
  pending.collect({"/x/a.txt", "/x/b.txt"});
  pending.collect({"/x//a.txt", "/x/c.txt", "/X/a.txt"});
  auto first = pending.take();
  std::vector<fs::path> expected{"/x/a.txt", "/x/b.txt", "/x/c.txt", "/X/a.txt"};
  EXPECT_EQ(first, expected);
  EXPECT_TRUE(pending.take().empty());
}

struct Recorder : EventSink {
  std::vector<std::string> names;
  void emit(std::string_view name, nlohmann::json payload) override {
    names.emplace_back(name);
    EXPECT_TRUE(payload.is_null());
  }
};

struct FakeWindow : dispatch::WindowControl {
  int raised = 0;
  bool has_main_window() const override { return true; }
  void raise_main_window() override { ++raised; }
};

TEST(OpenWithNotify, RaisesAlwaysAndPokesOnlyWhenFilesCame) {
  boost::asio::io_context io;
  Recorder events;
  FakeWindow window;
  dispatch::App app(io, events);
  app.set_window(&window);
  auto pending = std::make_shared<PendingOpenFiles>();
  app.manage(pending);

  open_with_notify(app, {});
  EXPECT_EQ(window.raised, 1);
  EXPECT_TRUE(events.names.empty());

  open_with_notify(app, {"/x/a.txt"});
  open_with_notify(app, {"/x/a.txt"});  // already pending: still raises and pokes
  EXPECT_EQ(window.raised, 3);
  EXPECT_EQ(events.names, (std::vector<std::string>{"open-with-files-available",
                                                    "open-with-files-available"}));
  EXPECT_EQ(pending->take().size(), 1u);
}

}  // namespace
}  // namespace tw::open_with
