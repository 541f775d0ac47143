#include <sys/stat.h>

#include <gtest/gtest.h>

#include <map>

#include "base/core/core.h"
#include "platform/process.h"
#include "platform/trash.h"
#include "support/testkit.h"

namespace tw::platform {
namespace {

namespace fs = std::filesystem;

// "Path" and the presence of "DeletionDate" in a .trashinfo file.
std::map<std::string, std::string> info_keys(const fs::path& file) {
  std::map<std::string, std::string> out;
  std::string text = testkit::read_file(file);
  for_each_line(text, [&](std::string_view line, size_t) {
    auto eq = line.find('=');
    if (eq != std::string_view::npos) out[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
    else out[std::string(line)] = "";
  });
  if (out.count("DeletionDate")) out["DeletionDate"] = out["DeletionDate"].size() == 19 ? "ok" : out["DeletionDate"];
  return out;
}

// Trashes one entry with `gio trash`: GLib's own freedesktop Trash, the layout ours must match.
void gio_trash(const fs::path& p, const fs::path& data_home) {
  SpawnOptions o;
  o.program = "gio";
  o.args = {"trash", p.string()};
  o.env.set("XDG_DATA_HOME", data_home.string());
  o.env.unset("DBUS_SESSION_BUS_ADDRESS");
  o.env.set("GIO_USE_VFS", "local");
  auto r = run_to_completion(o, std::chrono::seconds(20));
  ASSERT_TRUE(r.status.success()) << r.err;
}

TEST(MoveToTrash, SameLayoutAsGio) {
  if (!fs::exists("/usr/bin/gio")) GTEST_SKIP() << "gio (libglib2.0-bin) is not installed";
  testkit::TempDir tmp("tw-trash");
  fs::path ours = tmp / "ours-data";
  fs::path theirs = tmp / "gio-data";
  struct Case {
    const char* name;
    std::string entry;  // relative to the work folder
    bool dir;
  };
  const Case cases[] = {
      {"plain file", "notes.md", false},
      {"name needing escapes", "a b%c#.txt", false},
      {"folder with content", "folder", true},
      {"hidden file", ".env", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [home, ours_side] : {std::pair{ours, true}, std::pair{theirs, false}}) {
      fs::path work = tmp / (ours_side ? "w-ours" : "w-gio");
      fs::path p = work / c.entry;
      if (c.dir) testkit::write_file(p / "inner.txt", "x");
      else testkit::write_file(p, "x");
      if (ours_side) {
        testkit::ScopedEnv env("XDG_DATA_HOME", home.string());
        fs::path moved = move_to_trash(p);
        EXPECT_EQ(moved, home / "Trash/files" / c.entry);
      } else {
        gio_trash(p, home);
      }
      EXPECT_FALSE(fs::exists(p));
      EXPECT_TRUE(fs::exists(home / "Trash/files" / c.entry));
      if (c.dir) { EXPECT_EQ(testkit::read_file(home / "Trash/files" / c.entry / "inner.txt"), "x"); }
    }
    auto mine = info_keys(ours / "Trash/info" / (c.entry + ".trashinfo"));
    auto gio = info_keys(theirs / "Trash/info" / (c.entry + ".trashinfo"));
    EXPECT_EQ(mine["[Trash Info]"], "");
    EXPECT_EQ(mine["DeletionDate"], "ok");
    EXPECT_EQ(gio["DeletionDate"], "ok");
    // The same escaping of the same kind of path (only the folder name differs).
    std::string mine_path = mine["Path"], gio_path = gio["Path"];
    EXPECT_EQ(mine_path.substr(mine_path.find("/w-ours/") + 8), gio_path.substr(gio_path.find("/w-gio/") + 7));
  }
}

TEST(MoveToTrash, NameCollisionsGetNewNamesAndFailuresLeaveNoInfo) {
  testkit::TempDir tmp("tw-trash");
  testkit::ScopedEnv env("XDG_DATA_HOME", (tmp / "data").string());
  for (int i = 0; i < 3; ++i) {
    testkit::write_file(tmp / "w/a.txt", std::to_string(i));
    move_to_trash(tmp / "w/a.txt");
  }
  EXPECT_EQ(testkit::read_file(tmp / "data/Trash/files/a.txt"), "0");
  EXPECT_EQ(testkit::read_file(tmp / "data/Trash/files/a.2.txt"), "1");
  EXPECT_EQ(testkit::read_file(tmp / "data/Trash/files/a.3.txt"), "2");
  EXPECT_TRUE(fs::exists(tmp / "data/Trash/info/a.3.txt.trashinfo"));
  struct stat st;
  ASSERT_EQ(::stat((tmp / "data/Trash").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A link is trashed as the link, not what it points to.
  testkit::write_file(tmp / "w/target.txt", "t");
  fs::create_symlink(tmp / "w/target.txt", tmp / "w/link");
  move_to_trash(tmp / "w/link");
  EXPECT_TRUE(fs::is_symlink(tmp / "data/Trash/files/link"));
  EXPECT_EQ(testkit::read_file(tmp / "w/target.txt"), "t");

  try {
    move_to_trash(tmp / "w/missing");
    ADD_FAILURE();
  } catch (const AppError& e) {
    EXPECT_NE(std::string(e.what()).find("No such file or directory"), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(tmp / "data/Trash/info/missing.trashinfo"));
  EXPECT_THROW(move_to_trash("/"), AppError);
}

}  // namespace
}  // namespace tw::platform
