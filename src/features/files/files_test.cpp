#include "features/files/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "dispatch/state.h"
#include "features/files/internal.h"
#include "store/workspaces.h"
#include "support/testkit.h"

namespace tw::files {
namespace {

using Json = nlohmann::json;
using testkit::TempDir;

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

// Every file below `dir`, links included, as relative paths.
std::set<std::string> listing(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
    out.insert(fs::relative(it->path(), dir).string());
  }
  return out;
}

// A workspace root with an outside folder beside it, and links in and out.
struct Tree {
  TempDir tmp{"tw-files"};
  fs::path root = tmp / "ws";
  fs::path outside = tmp / "outside";
  Tree() {
    fs::create_directories(root / "src");
    fs::create_directories(outside / "deep");
    testkit::write_file(root / "src/main.rs", "fn main() {}\n");
    testkit::write_file(root / "a.txt", "a\n");
    testkit::write_file(outside / "secret.txt", "secret\n");
    fs::create_directory_symlink(outside, root / "out");            // leaves the root
    fs::create_directory_symlink(root / "src", root / "src_link");  // stays inside
    fs::create_symlink(outside / "nothing-yet", root / "dangling");  // leads out, to nothing
    fs::create_symlink(root / "loop_b", root / "loop_a");
    fs::create_symlink(root / "loop_a", root / "loop_b");
  }
};

TEST(ResolveWorkspacePath, HostilePathsAreRefusedAndNothingIsWrittenOutside) {
  Tree t;
  struct Case {
    const char* name;
    std::string rel;
  };
  const Case refused[] = {
      {"dot-dot", "../outside/secret.txt"},
      {"dot-dot that stays inside", "src/../a.txt"},
      {"dot-dot with backslashes", "src\\..\\..\\outside\\x"},
      {"absolute path elsewhere", "/etc/passwd"},
      {"absolute path to the outside folder", (t.outside / "new.txt").string()},
      {"link leaving the root", "out"},
      {"file below a link leaving the root", "out/secret.txt"},
      {"missing file below a link leaving the root", "out/new.txt"},
      {"missing parent below a link leaving the root", "out/deep/more/new.txt"},
      {"dangling link that leads out", "dangling"},
      {"link loop", "loop_a"},
      {"name below a link loop", "loop_a/x"},
      {"NUL inside", std::string("a.txt\0../x", 10)},
  };
  auto before = listing(t.outside);
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    try {
      resolve_workspace_path(t.root, c.rel);
      ADD_FAILURE() << "accepted";
    } catch (const AppError& e) {
      EXPECT_EQ(e.kind(), AppError::Kind::kInvalid);
      EXPECT_EQ(std::string(e.what()).rfind("invalid input: path escapes workspace root: ", 0), 0u) << e.what();
    }
  }
  EXPECT_EQ(listing(t.outside), before);

  struct Ok {
    const char* name;
    std::string rel;
    fs::path want;
  };
  const Ok accepted[] = {
      {"empty names the root", "", t.root},
      {"dot, three dots and a..b are names", "./...", t.root / "./..."},
      {"a..b", "a..b", t.root / "a..b"},
      {"backslash separators", "src\\main.rs", t.root / "src/main.rs"},
      {"mixed separators", "src/x\\y.txt", t.root / "src/x/y.txt"},
      {"absolute path into the root", (t.root / "a.txt").string(), t.root / "a.txt"},
      {"link that stays inside", "src_link/main.rs", t.root / "src_link/main.rs"},
      {"missing file in an existing folder", "src/new.rs", t.root / "src/new.rs"},
      {"missing parent folders inside", "a/b/c/new.txt", t.root / "a/b/c/new.txt"},
  };
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolve_workspace_path(t.root, c.rel), c.want);
  }
}

TEST(CheckNewPathInside, NearestExistingAncestorDecides) {
  Tree t;
  EXPECT_NO_THROW(check_new_path_inside(t.root, t.root / "a/b/c/new"));
  EXPECT_NO_THROW(check_new_path_inside(t.root, t.root / "src_link/new"));
  EXPECT_THROW(check_new_path_inside(t.root, t.root / "out/x/y"), AppError);
  EXPECT_THROW(check_new_path_inside(t.root, t.root / "loop_a/x"), AppError);
  try {
    check_new_path_inside(t.root, t.outside / "x");
  } catch (const AppError& e) {
    EXPECT_STREQ(e.what(), "invalid input: path escapes workspace root");
  }
}

TEST(WriteFileAtomic, KeepsModeAndLeavesNoTemporaryFile) {
  TempDir tmp;
  struct Case {
    const char* name;
    bool exists;
    mode_t mode;
    std::string bytes;
  };
  const Case cases[] = {
      {"new file", false, 0, "hello"},
      {"executable script", true, 0755, "#!/bin/sh\necho hi\n"},
      {"private file", true, 0600, "token"},
      {"empty content", true, 0640, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path dir = tmp / std::to_string(n++);
    fs::create_directories(dir);
    fs::path target = dir / "f.txt";
    if (c.exists) {
      testkit::write_file(target, "old");
      ::chmod(target.c_str(), c.mode);
    }
    write_file_atomic(target, c.bytes);
    EXPECT_EQ(testkit::read_file(target), c.bytes);
    if (c.exists) {
      struct stat st;
      ASSERT_EQ(::stat(target.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, c.mode);
    }
    EXPECT_EQ(listing(dir), std::set<std::string>{"f.txt"});
  }
}

TEST(WriteFileAtomic, FailuresNameTheTargetAndLeaveNothingBehind) {
  TempDir tmp;
  try {
    write_file_atomic("/", "x");
    ADD_FAILURE();
  } catch (const AppError& e) {
    EXPECT_STREQ(e.what(), "invalid input: no parent dir for /");
  }
  // A folder where the file should go: the rename fails, the temporary file is removed.
  fs::create_directories(tmp / "d/target");
  testkit::write_file(tmp / "d/target/keep", "k");
  EXPECT_THROW(write_file_atomic(tmp / "d/target", "x"), AppError);
  EXPECT_EQ(listing(tmp / "d"), (std::set<std::string>{"target", "target/keep"}));
  // A read-only folder: the temporary file cannot be made (skipped as root, who may write anyway).
  if (::geteuid() != 0) {
    fs::create_directories(tmp / "ro");
    ::chmod((tmp / "ro").c_str(), 0555);
    EXPECT_THROW(write_file_atomic(tmp / "ro/x", "x"), AppError);
    EXPECT_TRUE(listing(tmp / "ro").empty());
  }
}

TEST(BackupBeforeWrite, CopiesAnExistingFileOnly) {
  TempDir tmp;
  testkit::write_file(tmp / "a.png", "old");
  testkit::write_file(tmp / "a.png.bak", "older");
  backup_before_write(tmp / "a.png");
  EXPECT_EQ(testkit::read_file(tmp / "a.png.bak"), "old");
  EXPECT_EQ(testkit::read_file(tmp / "a.png"), "old");
  backup_before_write(tmp / "missing.png");
  EXPECT_FALSE(fs::exists(tmp / "missing.png.bak"));
  fs::path bad = tmp / std::string("n\xff.txt");
  testkit::write_file(bad, "v");
  backup_before_write(bad);
  EXPECT_EQ(testkit::read_file(tmp / "file.bak"), "v");
  fs::create_directories(tmp / "dir");
  EXPECT_THROW(backup_before_write(tmp / "dir"), AppError);
}

TEST(WriteTextAbsChecked, RefusesRelativeAndMissingParents) {
  TempDir tmp;
  struct Case {
    std::string target;
    std::string error;
  };
  const Case cases[] = {
      {"rel/x.txt", "invalid input: expected absolute path, got: rel/x.txt"},
      {"/", "invalid input: no parent dir for /"},
      {(tmp / "no/x.txt").string(), "invalid input: parent dir does not exist: " + (tmp / "no").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    try {
      write_text_abs_checked(c.target, "x");
      ADD_FAILURE();
    } catch (const AppError& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
  write_text_abs_checked((tmp / "ok.txt").string(), "\xEF\xBB\xBFok\r\n");
  EXPECT_EQ(testkit::read_file(tmp / "ok.txt"), "\xEF\xBB\xBFok\r\n");
}

TEST(Base64, DecoderTextsAndRoundTrip) {
  struct Case {
    const char* name;
    std::string in;
    std::optional<std::string> out;
    std::string error;
  };
  const Case cases[] = {
      {"empty", "", std::string(), ""},
      {"one byte", "QQ==", std::string("A"), ""},
      {"two bytes", "QUI=", std::string("AB"), ""},
      {"three bytes", "QUJD", std::string("ABC"), ""},
      {"binary", "AP8=", std::string("\x00\xff", 2), ""},
      {"missing padding", "QQ", std::nullopt, "Invalid padding"},
      {"half padding", "QQ=", std::nullopt, "Invalid padding"},
      {"padding where none belongs", "QUJD====", std::nullopt, "Invalid padding"},
      {"space inside", "QU JD", std::nullopt, "Invalid symbol 32, offset 2."},
      {"line break", "QUJD\nQUJD", std::nullopt, "Invalid symbol 10, offset 4."},
      {"url-safe alphabet", "-_8=", std::nullopt, "Invalid symbol 45, offset 0."},
      {"padding in the middle", "QQ==QUJD", std::nullopt, "Invalid symbol 61, offset 2."},
      {"one symbol too many", "QUJDR", std::nullopt, "Invalid input length: 5"},
      {"spare bits set", "QR==", std::nullopt, "Invalid last symbol 82, offset 1."},
      {"spare bits set, one pad", "QUJ=", std::nullopt, "Invalid last symbol 74, offset 2."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    auto got = base64_decode(c.in, &error);
    EXPECT_EQ(got, c.out);
    if (!c.out) {
      EXPECT_EQ(error, c.error);
    } else {
      EXPECT_EQ(base64_encode(*c.out), c.in);
    }
  }
}

TEST(MimeForPath, TellingRows) {
  struct Case {
    const char* path;
    const char* mime;
  };
  const Case cases[] = {
      {"a.png", "image/png"},
      {"photo.JPG", "image/jpeg"},
      {"a.jpeg", "image/jpeg"},
      {"a.gif", "image/gif"},
      {"a.webp", "image/webp"},
      {"a.svg", "image/svg+xml"},
      {"a.pdf", "application/pdf"},
      {"README.md", "text/markdown"},
      {"a.json", "application/json"},
      {"a.txt", "text/plain"},
      {"a.js", "text/javascript"},
      {"x.ts", "video/vnd.dlna.mpeg-tts"},
      {"a.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"a.zip", "application/zip"},
      {"Makefile", "application/octet-stream"},
      {".env", "application/octet-stream"},
      {"a.unknownext", "application/octet-stream"},
      {"a.\xff", "application/octet-stream"},
      {"dir.png/file", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(mime_for_path(c.path), c.mime);
  }
}

// ---------------------------------------------------------------------------------------
// The commands on a real workspace in a real store

struct Workspace {
  testkit::NullSink sink;
  testkit::CommandRunner runner{sink};
  TempDir tmp{"tw-files-cmd"};
  fs::path root = tmp / "ws";
  fs::path outside = tmp / "outside";
  int64_t id = 0;
  std::vector<std::string> opened;
  std::vector<fs::path> allowed_files, allowed_dirs;

  Workspace() {
    fs::create_directories(root);
    fs::create_directories(outside);
    auto st = testkit::open_state(tmp / "data");
    {
      auto conn = st->db->lock();
      id = store::upsert_workspace(*conn, "ws", root.string(), false).id;
    }
    runner.app().manage(st);
    runner.app().manage(std::make_shared<DesktopHooks>(DesktopHooks{
        [this](const fs::path& d) { allowed_dirs.push_back(d); return true; },
        [this](const fs::path& f) { allowed_files.push_back(f); return true; },
        [this](const std::string& p) { opened.push_back(p); return true; }}));
    register_commands(runner.dispatcher());
  }
  Json args(std::string rel, Json more = Json::object()) {
    more["wsId"] = id;
    more["relPath"] = std::move(rel);
    return more;
  }
};

TEST(ReadText, ContentsAndRefusals) {
  Workspace w;
  std::string clean(9000, 'x');
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;  // empty: read as text
  };
  const Case cases[] = {
      {"empty file", "", ""},
      {"byte-order mark stays", "\xEF\xBB\xBFhi\r\n", ""},
      {"zero byte after 8192 bytes", clean + std::string(1, '\0'), ""},
      {"zero byte at the start", std::string("\0abc", 4), "binary file: f"},
      {"invalid UTF-8", "ok \xC3\x28", "binary file: f"},
      {"UTF-8 cut at the end", "\xE4\xB8", "binary file: f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::write_file(w.root / "f", c.bytes);
    auto a = w.runner.call("read_text", w.args("f"));
    if (c.error.empty()) {
      ASSERT_TRUE(a.ok) << a.value;
      EXPECT_EQ(a.value["text"], c.bytes);
      EXPECT_EQ(a.value["byteLen"], c.bytes.size());
      EXPECT_EQ(a.wire.substr(0, 8), "{\"text\":");
    } else {
      EXPECT_FALSE(a.ok);
      EXPECT_EQ(a.value, c.error);
    }
  }
  // A 2 GB file (sparse, so the test costs no disk) is refused before anything is read.
  {
    int fd = ::open((w.root / "huge.log").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 2LL << 30), 0);
    ::close(fd);
  }
  std::string err = w.runner.err("read_text", w.args("huge.log"));
  EXPECT_EQ(err.rfind("invalid input: file too large to open: ", 0), 0u) << err;
  EXPECT_NE(err.find("64 MiB"), std::string::npos);
  EXPECT_EQ(w.runner.err("read_text", w.args("missing")).rfind("io error: read " + (w.root / "missing").string() + ": ", 0), 0u);
  EXPECT_EQ(w.runner.err("read_text_abs", {{"absPath", "rel/x"}}), "invalid input: expected absolute path, got: rel/x");
}

TEST(WriteCommands, ChecksInOrderAndNothingLandsOutside) {
  Workspace w;
  fs::create_directory_symlink(w.outside, w.root / "out");
  struct Case {
    const char* name;
    std::string rel;
    std::string error;
  };
  const Case cases[] = {
      {"empty", "", "invalid input: rel_path must not be empty"},
      {"dot-dot", "../x", "invalid input: path escapes workspace root: ../x"},
      {"missing parent", "no/x.txt", "invalid input: parent dir does not exist: " + (w.root / "no").string()},
      {"through a link out", "out/x.txt", "invalid input: path escapes workspace root: out/x.txt"},
      {"absolute elsewhere", (w.outside / "x.txt").string(),
       "invalid input: path escapes workspace root: " + (w.outside / "x.txt").string()},
      {"a folder where the file goes", "out", "invalid input: path escapes workspace root: out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(w.runner.err("write_text", w.args(c.rel, {{"content", "x"}})), c.error);
    EXPECT_EQ(w.runner.err("write_file_base64", w.args(c.rel, {{"dataBase64", "eA=="}, {"backup", true}})), c.error);
  }
  EXPECT_TRUE(fs::is_empty(w.outside));

  w.runner.ok("write_text", w.args("new.txt", {{"content", "hello"}}));
  EXPECT_EQ(testkit::read_file(w.root / "new.txt"), "hello");
  EXPECT_EQ(w.runner.err("write_file_base64", w.args("img.png", {{"dataBase64", "AP8"}, {"backup", true}})),
            "invalid input: invalid base64: Invalid padding");
  w.runner.ok("write_file_base64", w.args("img.png", {{"dataBase64", "AP8="}, {"backup", true}}));
  EXPECT_FALSE(fs::exists(w.root / "img.png.bak"));  // a new file has nothing to back up
  w.runner.ok("write_file_base64", w.args("img.png", {{"dataBase64", "AQI="}, {"backup", true}}));
  EXPECT_EQ(testkit::read_file(w.root / "img.png.bak"), std::string("\x00\xff", 2));
  EXPECT_EQ(testkit::read_file(w.root / "img.png"), std::string("\x01\x02", 2));

  // An unknown workspace with a worktree folder: the worktree-first commands work there.
  fs::create_directories(w.tmp / "wt");
  Json wt = {{"wsId", 999}, {"relPath", "a.txt"}, {"worktreePath", (w.tmp / "wt").string()}, {"content", "w"}};
  w.runner.ok("write_text", wt);
  EXPECT_EQ(w.runner.ok("read_text", wt)["text"], "w");
  EXPECT_EQ(w.runner.err("create_file", wt), "not found: workspace 999");
}

TEST(CreateRenameTrash, OnARealWorkspace) {
  Workspace w;
  testkit::ScopedEnv data_home("XDG_DATA_HOME", (w.tmp / "xdg").string());
  fs::create_directory_symlink(w.outside, w.root / "out");
  w.runner.ok("create_dir", w.args("a/b/c"));
  EXPECT_TRUE(fs::is_directory(w.root / "a/b/c"));
  EXPECT_EQ(w.runner.err("create_dir", w.args("a/b")), "invalid input: 已存在同名文件/夹");
  w.runner.ok("create_file", w.args("x/y/new.txt"));
  EXPECT_TRUE(fs::is_regular_file(w.root / "x/y/new.txt"));
  EXPECT_EQ(w.runner.err("create_file", w.args("x/y/new.txt")), "invalid input: 已存在同名文件/夹");
  EXPECT_EQ(w.runner.err("create_file", w.args("out/z/new.txt")), "invalid input: path escapes workspace root");
  EXPECT_EQ(w.runner.err("create_dir", w.args("")), "invalid input: rel_path must not be empty");
  EXPECT_TRUE(fs::is_empty(w.outside));

  struct Bad {
    std::string name;
    std::string error;
  };
  const Bad bad_names[] = {
      {"", "invalid input: 非法名称: "},
      {".", "invalid input: 非法名称: ."},
      {"..", "invalid input: 非法名称: .."},
      {"a/b", "invalid input: 非法名称: a/b"},
      {"a\\b", "invalid input: 非法名称: a\\b"},
  };
  for (const auto& b : bad_names) {
    SCOPED_TRACE(b.name);
    EXPECT_EQ(w.runner.err("rename_file", w.args("x/y/new.txt", {{"newName", b.name}})), b.error);
  }
  EXPECT_EQ(w.runner.err("rename_file", w.args("x/other", {{"newName", "y"}})), "invalid input: 目标已存在: y");
  w.runner.ok("rename_file", w.args("x/y/new.txt", {{"newName", "renamed.txt"}}));
  EXPECT_TRUE(fs::exists(w.root / "x/y/renamed.txt"));
  EXPECT_EQ(w.runner.err("rename_file", w.args("x/y/gone.txt", {{"newName", "z"}})).rfind("io error: rename: ", 0), 0u);

  // The root itself is never renamed or trashed.
  for (std::string rel : {"", ".", "./"}) {
    SCOPED_TRACE(rel);
    EXPECT_EQ(w.runner.err("rename_file", w.args(rel, {{"newName", "moved"}})),
              "invalid input: the workspace root itself cannot be renamed or moved to the trash");
    EXPECT_EQ(w.runner.err("delete_to_trash", w.args(rel)),
              "invalid input: the workspace root itself cannot be renamed or moved to the trash");
  }
  EXPECT_TRUE(fs::is_directory(w.root));

  w.runner.ok("delete_to_trash", w.args("x/y/renamed.txt"));
  EXPECT_FALSE(fs::exists(w.root / "x/y/renamed.txt"));
  EXPECT_TRUE(fs::exists(w.tmp / "xdg/Trash/files/renamed.txt"));
  EXPECT_NE(testkit::read_file(w.tmp / "xdg/Trash/info/renamed.txt.trashinfo")
                .find("Path=" + (w.root / "x/y/renamed.txt").string()),
            std::string::npos);
  EXPECT_EQ(w.runner.err("delete_to_trash", w.args("out")), "invalid input: path escapes workspace root: out");
}

TEST(StatPreviewLocate, Answers) {
  Workspace w;
  fs::create_directories(w.root / "img");
  testkit::write_file(w.root / "img/a.png", "png");
  struct StatCase {
    const char* name;
    Json args;
    bool exists, is_file;
  };
  const StatCase stats[] = {
      {"file", w.args("img/a.png"), true, true},
      {"folder", w.args("img"), true, false},
      {"missing", w.args("nope"), false, false},
      {"dot-dot", w.args("../ws/img"), false, false},
      {"unknown workspace", {{"wsId", 77}, {"relPath", "img"}}, false, false},
  };
  for (const auto& c : stats) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(w.runner.ok_wire("stat_workspace_file", c.args),
              std::string("{\"exists\":") + (c.exists ? "true" : "false") + ",\"isFile\":" + (c.is_file ? "true" : "false") + "}");
  }
  EXPECT_EQ(w.runner.ok("stat_path", {{"absPath", "img/a.png"}})["exists"], false);

  EXPECT_EQ(w.runner.ok("preview_src", w.args("img\\a.png")), (w.root / "img/a.png").string());
  ASSERT_EQ(w.allowed_files.size(), 1u);
  EXPECT_EQ(w.runner.err("preview_src", w.args("img")), "invalid input: not a file: img");
  EXPECT_EQ(w.runner.err("preview_src", w.args("none.png")).rfind("io error: stat ", 0), 0u);
  EXPECT_EQ(w.runner.err("allow_asset_dir", {{"dirPath", (w.root / "img/a.png").string()}}),
            "invalid input: not a directory: " + (w.root / "img/a.png").string());
  w.runner.ok("allow_asset_dir", {{"dirPath", w.root.string()}});
  EXPECT_EQ(w.allowed_dirs.size(), 1u);

  auto b64 = w.runner.ok("read_file_base64", {{"absPath", (w.root / "img/a.png").string()}});
  EXPECT_EQ(b64, (Json{{"mime", "image/png"}, {"dataBase64", "cG5n"}, {"bytes", 3}}));
  EXPECT_EQ(w.runner.err("read_file_base64", {{"absPath", "/nonexistent/x"}}),
            "read /nonexistent/x: No such file or directory");
  // A relative name was once read against the program's working folder.
  {
    const fs::path cwd = fs::current_path();
    fs::current_path(w.root / "img");
    EXPECT_EQ(w.runner.err("read_file_base64", {{"absPath", "a.png"}}), "expected absolute path, got: a.png");
    EXPECT_EQ(w.runner.err("read_file_base64", {{"absPath", "../img/a.png"}}), "expected absolute path, got: ../img/a.png");
    fs::current_path(cwd);
  }

  EXPECT_EQ(w.runner.ok("locate_in_workspaces", {{"absPath", (w.root / "img/a.png").string()}}),
            (Json{{"wsId", w.id}, {"relPath", "img/a.png"}}));
  EXPECT_EQ(w.runner.ok("locate_in_workspaces", {{"absPath", w.root.string()}}), (Json{{"wsId", w.id}, {"relPath", ""}}));
  EXPECT_EQ(w.runner.ok("locate_in_workspaces", {{"absPath", (w.outside).string()}}), nullptr);
  EXPECT_EQ(w.runner.ok("locate_in_workspaces", {{"absPath", "img/a.png"}}), nullptr);
}

// ---------------------------------------------------------------------------------------
// The tree

TEST(ReadWorkspaceDir, SortAndCap) {
  TempDir tmp;
  struct Case {
    const char* name;
    std::vector<std::string> files, dirs;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"folders first, ASCII case folded", {"b", "A", "a"}, {"Z"}, {"Z", "A", "a", "b"}},
      {"prefix sorts first", {"ab", "a", "a.b"}, {}, {"a", "a.b", "ab"}},
      {"non-ASCII letters not folded", {"é", "É", "e"}, {}, {"e", "É", "é"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path dir = tmp / std::to_string(n++);
    fs::create_directories(dir);
    for (const auto& f : c.files) testkit::write_file(dir / f, "");
    for (const auto& d : c.dirs) fs::create_directories(dir / d);
    std::vector<std::string> got;
    for (const auto& e : read_workspace_dir(dir, "")) got.push_back(e.name);
    // "A" and "a" compare equal: their order is the listing's. Check the rest strictly.
    if (std::string(c.name).rfind("folders first", 0) == 0) {
      ASSERT_EQ(got.size(), 4u);
      EXPECT_EQ(got[0], "Z");
      EXPECT_EQ((std::set<std::string>{got[1], got[2]}), (std::set<std::string>{"A", "a"}));
      EXPECT_EQ(got[3], "b");
    } else {
      EXPECT_EQ(got, c.want);
    }
  }

  struct CapCase {
    size_t count;
    size_t answered;
  };
  for (auto c : {CapCase{5000, 5000}, CapCase{5001, 5001}}) {
    SCOPED_TRACE(c.count);
    fs::path dir = tmp / ("cap" + std::to_string(c.count));
    fs::create_directories(dir / "sub");
    for (size_t i = 0; i + 1 < c.count; ++i) {
      int fd = ::open((dir / ("f" + std::to_string(i))).c_str(), O_WRONLY | O_CREAT, 0644);
      ::close(fd);
    }
    auto entries = read_workspace_dir(dir, "");
    ASSERT_EQ(entries.size(), c.answered);
    EXPECT_EQ(entries[0].name, "sub");
    if (c.count > kDirListCap) {
      EXPECT_EQ(entries.back().name, "\u2026 (more entries truncated)");
      EXPECT_EQ(entries.back().rel_path, "");
      EXPECT_TRUE(entries.back().is_ignored);
      EXPECT_FALSE(entries.back().is_dir);
    } else {
      EXPECT_NE(entries.back().name, "\u2026 (more entries truncated)");
    }
  }
}

TEST(ReadWorkspaceDir, IgnoreMarksLinksAndErrors) {
  TempDir tmp;
  fs::path root = tmp / "ws";
  testkit::write_file(root / ".gitignore", "node_modules/\n!keep.txt\n*.log\n");
  testkit::write_file(root / "src/.gitignore", "/build\nout/\n");
  fs::create_directories(root / ".git/info");
  testkit::write_file(root / ".git/info/exclude", "secret.env\n");
  testkit::write_file(root / "node_modules/pkg/index.js", "");
  testkit::write_file(root / "node_modules/keep.txt", "");
  fs::create_directories(root / "src/build");
  fs::create_directories(root / "src/out");
  fs::create_directories(root / "src/.git");
  testkit::write_file(root / "src/a.log", "");
  testkit::write_file(root / "secret.env", "");
  fs::create_directories(tmp / "outside");
  fs::create_directory_symlink(tmp / "outside", root / "outlink");
  fs::create_directory_symlink(root / "src", root / "srclink");

  auto marks = [&](std::string rel) {
    std::map<std::string, std::pair<bool, bool>> m;
    for (const auto& e : read_workspace_dir(root, rel)) m[e.rel_path] = {e.is_dir, e.is_ignored};
    return m;
  };
  auto top = marks("");
  EXPECT_EQ(top[".git"], std::make_pair(true, true));
  EXPECT_EQ(top["node_modules"], std::make_pair(true, true));
  EXPECT_EQ(top["secret.env"], std::make_pair(false, true));
  EXPECT_EQ(top["outlink"], std::make_pair(false, false));  // a link is not a folder here
  auto nm = marks("node_modules");
  EXPECT_EQ(nm["node_modules/pkg"], std::make_pair(true, true));
  EXPECT_EQ(nm["node_modules/keep.txt"], std::make_pair(false, false));
  auto src = marks("src");
  EXPECT_EQ(src["src/build"], std::make_pair(true, false));  // "/build" is read from the root
  EXPECT_EQ(src["src/out"], std::make_pair(true, true));
  EXPECT_EQ(src["src/.git"], std::make_pair(true, false));
  EXPECT_EQ(src["src/a.log"], std::make_pair(false, true));

  EXPECT_EQ(read_workspace_dir(root, "srclink").size(), 5u);
  struct Err {
    std::string rel;
    std::string prefix;
  };
  const Err errors[] = {
      {"outlink", "invalid input: path escapes workspace root: outlink"},
      {"a/../src", "invalid input: path escapes workspace root: a/../src"},
      {"missing", "invalid input: path escapes workspace root: missing"},
      {"secret.env", "io error: read_dir " + (root / "secret.env").string() + ": "},
  };
  for (const auto& e : errors) {
    SCOPED_TRACE(e.rel);
    try {
      read_workspace_dir(root, e.rel);
      ADD_FAILURE();
    } catch (const AppError& x) {
      EXPECT_EQ(std::string(x.what()).rfind(e.prefix, 0), 0u) << x.what();
    }
  }
}

TEST(TreeCommands, RootChoiceAbsPathAndOpener) {
  Workspace w;
  fs::create_directories(w.root / "src/app");
  auto list = w.runner.ok("list_workspace_dir", w.args(""));
  EXPECT_EQ(list, (Json::array({{{"name", "src"}, {"relPath", "src"}, {"isDir", true}, {"isIgnored", false}}})));
  EXPECT_EQ(w.runner.ok_wire("list_workspace_dir", w.args("src")),
            "[{\"name\":\"app\",\"relPath\":\"src/app\",\"isDir\":true,\"isIgnored\":false}]");
  // A worktree path that is not a folder is ignored; an unknown workspace fails anyway.
  EXPECT_EQ(w.runner.ok("list_workspace_dir", w.args("", {{"worktreePath", "/no/such"}})), list);
  EXPECT_EQ(w.runner.err("list_workspace_dir", {{"wsId", 5}, {"relPath", ""}, {"worktreePath", w.root.string()}}),
            "not found: workspace 5");
  EXPECT_EQ(w.runner.ok("workspace_abs_path", w.args("src/app")), (w.root / "src/app").string());
  w.runner.ok("open_in_explorer", w.args("src//./app/"));
  ASSERT_EQ(w.opened.size(), 1u);
  EXPECT_EQ(w.opened[0], (w.root / "src/app").string());
  EXPECT_EQ(w.runner.err("open_in_explorer", w.args("../x")), "invalid input: path escapes workspace root: ../x");
}

}  // namespace
}  // namespace tw::files

namespace tw::files {
namespace {

// ---------------------------------------------------------------------------------------
// The open-files watch

struct OpenFiles {
  testkit::RecordingSink sink;
  testkit::CommandRunner runner{sink};
  TempDir tmp{"tw-openfiles"};
  OpenFiles() { register_commands(runner.dispatcher()); }
  void set(std::vector<std::string> paths) { runner.ok("open_files_watch_set", {{"paths", paths}}); }
  std::vector<Json> changed(std::chrono::milliseconds quiet) {
    std::this_thread::sleep_for(quiet);
    std::vector<Json> out;
    for (auto& e : sink.take()) {
      if (e.name == "openfiles/changed") out.push_back(e.payload);
    }
    return out;
  }
};

TEST(OpenFilesWatch, BurstsMergeAndOnlyWatchedFilesReport) {
  OpenFiles w;
  fs::path a = w.tmp / "d/a.txt", b = w.tmp / "d/b.txt", c = w.tmp / "d/c.txt";
  testkit::write_file(a, "a");
  testkit::write_file(b, "b");
  testkit::write_file(c, "c");
  w.set({b.string(), a.string(), a.string(), "C:\\x\\y.txt", (w.tmp / "missing/x").string()});
  for (int i = 0; i < 3; ++i) {
    testkit::write_file(a, "edit " + std::to_string(i));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  testkit::write_file(c, "not watched");
  testkit::write_file(b, "edit");
  ASSERT_TRUE(w.sink.wait_for([](const auto& ev) { return !ev.empty(); }, std::chrono::seconds(5)));
  auto events = w.changed(std::chrono::milliseconds(600));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (Json{a.string(), b.string()}));

  // Deleted and made again within the quiet period: one event.
  fs::remove(a);
  testkit::write_file(a, "again");
  ASSERT_TRUE(w.sink.wait_for([](const auto& ev) { return !ev.empty(); }, std::chrono::seconds(5)));
  events = w.changed(std::chrono::milliseconds(600));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (Json{a.string()}));

  // An empty list stops watching.
  w.set({});
  testkit::write_file(a, "after");
  EXPECT_TRUE(w.changed(std::chrono::milliseconds(600)).empty());
}

}  // namespace
}  // namespace tw::files

namespace tw::files {
namespace {

// ---------------------------------------------------------------------------------------
// The files palette

std::set<std::string> rel_paths(const std::vector<FileHit>& hits) {
  std::set<std::string> out;
  for (const auto& h : hits) out.insert(h.rel_path);
  return out;
}

TEST(ScanWorkspaceFiles, PrunedNamesLinksAndOddNames) {
  TempDir tmp;
  fs::path root = tmp / "build";  // the root's own name is not tested
  struct Case {
    std::string path;
    bool listed;
  };
  std::vector<Case> cases = {
      {"src/main.rs", true},
      {"Node_Modules/x.js", true},  // names compare with their case
      {"outer/out.txt", true},      // a file named like a pruned folder is a file
      {"name\nwith newline.txt", true},
      {"docs/deep/a/b/c.md", true},
  };
  for (auto name : {"out", "venv", "dist", ".git", ".venv", "build", ".next", ".idea", "target", ".gradle",
                    "__pycache__", ".mypy_cache", ".ruff_cache", "node_modules", ".pytest_cache"}) {
    cases.push_back({std::string(name) + "/f.txt", false});
    cases.push_back({std::string("pkg/") + name + "/deep/f.txt", false});
  }
  for (const auto& c : cases) testkit::write_file(root / c.path, "x");
  testkit::write_file(root / std::string("bad\xff.txt"), "x");  // not listed: not Unicode
  // Nor what lies below a folder whose name is not Unicode: it could never be opened.
  testkit::write_file(root / std::string("dir\xfe") / "inside.txt", "x");
  fs::create_symlink(root / "src/main.rs", root / "file_link");
  fs::create_directory_symlink(root / "src", root / "dir_link");
  fs::create_directory_symlink(root, root / "src/loop");
  fs::create_directories(root / "locked/inner");
  testkit::write_file(root / "locked/inner/hidden.txt", "x");
  ::chmod((root / "locked").c_str(), 0);

  auto hits = scan_workspace_files(root);
  ::chmod((root / "locked").c_str(), 0755);
  auto got = rel_paths(hits);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(got.count(c.path), c.listed ? 1u : 0u);
  }
  EXPECT_EQ(got.count("file_link"), 0u);
  EXPECT_EQ(got.count("dir_link/main.rs"), 0u);
  for (const auto& p : got) EXPECT_EQ(p.find("inside.txt"), std::string::npos) << p;
  // The tree lists neither name: both would reach the page altered and open nothing.
  for (const auto& e : read_workspace_dir(root, "")) {
    EXPECT_TRUE(is_valid_utf8(e.name)) << e.name;
    EXPECT_EQ(e.name.find("\xEF\xBF\xBD"), std::string::npos) << e.name;
  }
  if (::geteuid() != 0) { EXPECT_EQ(got.count("locked/inner/hidden.txt"), 0u); }
  EXPECT_EQ(hits.size(), got.size());
  for (const auto& h : hits) {
    if (h.rel_path != "src/main.rs") continue;
    EXPECT_EQ(h.name, "main.rs");
    EXPECT_EQ(h.abs_path, (root / "src/main.rs").string());
  }
  EXPECT_EQ(file_hits_json({FileHit{"a/b.txt", "b.txt", "/r/a/b.txt"}}).dump(),
            "[{\"relPath\":\"a/b.txt\",\"name\":\"b.txt\",\"absPath\":\"/r/a/b.txt\"}]");
  EXPECT_TRUE(scan_workspace_files(tmp / "missing").empty());
}

TEST(ScanWorkspaceFiles, StopsAtTheCap) {
  TempDir tmp;
  struct Case {
    size_t files;
    size_t listed;
  };
  for (auto c : {Case{kFilesPaletteCap - 1, kFilesPaletteCap - 1}, Case{kFilesPaletteCap + 10, kFilesPaletteCap}}) {
    SCOPED_TRACE(c.files);
    fs::path root = tmp / std::to_string(c.files);
    for (size_t i = 0; i < c.files; ++i) {
      fs::path dir = root / ("d" + std::to_string(i / 1000));
      if (i % 1000 == 0) fs::create_directories(dir);
      int fd = ::open((dir / ("f" + std::to_string(i))).c_str(), O_WRONLY | O_CREAT, 0644);
      ::close(fd);
    }
    EXPECT_EQ(scan_workspace_files(root).size(), c.listed);
  }
}

TEST(ListFiles, WatchFollowsTheLatestRootAndMergesBursts) {
  testkit::RecordingSink sink;
  testkit::CommandRunner runner(sink);
  TempDir tmp{"tw-palette"};
  auto st = testkit::open_state(tmp / "data");
  int64_t a_id, b_id;
  {
    auto conn = st->db->lock();
    a_id = store::upsert_workspace(*conn, "a", (tmp / "a").string(), false).id;
    b_id = store::upsert_workspace(*conn, "b", (tmp / "b").string(), false).id;
  }
  runner.app().manage(st);
  register_commands(runner.dispatcher());
  testkit::write_file(tmp / "a/one.txt", "1");
  testkit::write_file(tmp / "b/two.txt", "2");
  testkit::write_file(tmp / "wt/three.txt", "3");

  EXPECT_EQ(runner.ok("list_files", Json::object()), Json::array());
  EXPECT_EQ(runner.ok("list_files", {{"workspaceId", 999}, {"worktreePath", (tmp / "wt").string()}}).size(), 1u);
  auto list = runner.ok("list_files", {{"workspaceId", a_id}});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["relPath"], "one.txt");

  auto changed = [&] {
    std::vector<Json> out;
    for (auto& e : sink.take()) {
      if (e.name == "files/changed") out.push_back(e.payload);
    }
    return out;
  };
  sink.clear();
  for (int i = 0; i < 3; ++i) {
    testkit::write_file(tmp / ("a/burst" + std::to_string(i) + ".txt"), "x");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(sink.wait_for([](const auto& ev) { return !ev.empty(); }, std::chrono::seconds(5)));
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  auto events = changed();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].size(), 4u);

  // A change inside a pruned folder rescans nothing.
  testkit::write_file(tmp / "a/node_modules/pkg/index.js", "x");
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_TRUE(changed().empty());

  // The watch moves to b: changes in a are no longer reported.
  runner.ok("refresh_files", {{"workspaceId", b_id}});
  testkit::write_file(tmp / "a/late.txt", "x");
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_TRUE(changed().empty());
  testkit::write_file(tmp / "b/new.txt", "x");
  ASSERT_TRUE(sink.wait_for([](const auto& ev) { return !ev.empty(); }, std::chrono::seconds(5)));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  events = changed();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].size(), 2u);
}

}  // namespace
}  // namespace tw::files

namespace tw::files {
namespace {

// ---------------------------------------------------------------------------------------
// Clipboard file lists

TEST(ClipboardTexts, UriListParsing) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"plain, CRLF", "file:///home/u/a.txt\r\nfile:///home/u/b.txt\r\n", {"/home/u/a.txt", "/home/u/b.txt"}},
      {"percent escapes", "file:///home/u/a%20b%25%E4%BD%A0.txt", {"/home/u/a b%你.txt"}},
      {"localhost host", "file://localhost/etc/hosts", {"/etc/hosts"}},
      {"other host dropped", "file://server/share/x\nfile:///ok", {"/ok"}},
      {"non-file URIs dropped", "https://example.invalid/x\nsmb://h/s\nfile:///ok", {"/ok"}},
      {"comments and blanks", "# comment\n\nfile:///a\n", {"/a"}},
      {"bad escape dropped", "file:///a%zz\nfile:///a%2", {}},
      {"escaped NUL dropped", "file:///a%00b", {}},
      {"newline in a name", "file:///a%0Ab", {"/a\nb"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_uri_list(c.text), c.want);
  }
  // Writing and reading back keeps odd names.
  std::vector<std::string> odd = {"/tmp/a b#c?.txt", "/tmp/你好\n.md", "/tmp/100%.txt"};
  auto [uris, gnome] = clipboard_texts_for(odd, true);
  EXPECT_EQ(parse_uri_list(uris), odd);
  auto back = parse_clipboard_texts(gnome, uris);
  EXPECT_TRUE(back.cut);
  EXPECT_EQ(back.paths, odd);
}

TEST(ClipboardTexts, CutVersusCopy) {
  struct Case {
    const char* name;
    std::optional<std::string> gnome, uris;
    bool cut;
    size_t count;
  };
  const Case cases[] = {
      {"gnome cut", "cut\nfile:///a\nfile:///b", std::nullopt, true, 2},
      {"gnome copy", "copy\nfile:///a", "file:///a", false, 1},
      {"only a uri-list is a copy", std::nullopt, "file:///a", false, 1},
      {"unknown first line falls back to the list", "move\nfile:///a", "file:///b", false, 1},
      {"nothing", std::nullopt, std::nullopt, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_clipboard_texts(c.gnome, c.uris);
    EXPECT_EQ(got.cut, c.cut);
    EXPECT_EQ(got.paths.size(), c.count);
  }
}

TEST(ClipboardTexts, CopyNamesAndSanitizedNames) {
  struct Case {
    std::string name;
    int n;
    std::string want;
  };
  const Case names[] = {
      {"report.txt", 1, "report - 副本.txt"},
      {"report.txt", 2, "report - 副本 (2).txt"},
      {".env", 1, ".env - 副本"},
      {"archive.tar.gz", 1, "archive.tar - 副本.gz"},
      {"Makefile", 3, "Makefile - 副本 (3)"},
  };
  for (const auto& c : names) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(copy_name(c.name, c.n), c.want);
  }
  EXPECT_EQ(sanitize_file_name("a:b?.png"), "a_b_.png");
  EXPECT_EQ(sanitize_file_name("x\"*/<>\\|\x01\x7f\xc2\x85y"), "x__________y");
  EXPECT_EQ(sanitize_file_name("图片 1.png"), "图片 1.png");
}

struct ClipWindow : dispatch::WindowControl {
  std::optional<ClipboardFileTexts> texts;
  std::vector<std::pair<std::string, std::string>> set;
  bool has_main_window() const override { return true; }
  void raise_main_window() override {}
  std::optional<ClipboardFileTexts> clipboard_file_texts() override { return texts; }
  bool set_clipboard_file_texts(std::string u, std::string g) override {
    set.emplace_back(u, g);
    return true;
  }
};

TEST(PasteFilesInto, CopyCutNamesAndRefusals) {
  Workspace w;
  ClipWindow win;
  fs::path src = w.outside;
  testkit::write_file(src / "report.txt", "r");
  testkit::write_file(src / "dir/inner.txt", "i");
  fs::create_directory_symlink(src / "dir", src / "dir/loop");  // copied as a link, never followed
  fs::create_directories(w.root / "dest");
  testkit::write_file(w.root / "dest/report.txt", "existing");

  // Headless: a clear refusal.
  EXPECT_EQ(w.runner.err("paste_files_into", {{"wsId", w.id}, {"targetRel", "dest"}}),
            "internal: the clipboard's file lists need the desktop window; headless mode has none");
  EXPECT_EQ(w.runner.err("clipboard_read_files", Json::object()),
            "internal: the clipboard's file lists need the desktop window; headless mode has none");
  w.runner.app().set_window(&win);

  auto [uris, gnome] = clipboard_texts_for({(src / "report.txt").string(), (src / "dir").string()}, false);
  win.texts = dispatch::WindowControl::ClipboardFileTexts{uris, gnome};
  EXPECT_EQ(w.runner.ok("clipboard_read_files", Json::object()),
            (Json{{"paths", {(src / "report.txt").string(), (src / "dir").string()}}, {"cut", false}}));
  auto pasted = w.runner.ok("paste_files_into", {{"wsId", w.id}, {"targetRel", "dest"}});
  EXPECT_EQ(pasted, (Json{"dest/report - 副本.txt", "dest/dir"}));
  EXPECT_TRUE(fs::is_symlink(w.root / "dest/dir/loop"));
  EXPECT_EQ(testkit::read_file(w.root / "dest/dir/inner.txt"), "i");
  pasted = w.runner.ok("paste_files_into", {{"wsId", w.id}, {"targetRel", "dest"}});
  EXPECT_EQ(pasted, (Json{"dest/report - 副本 (2).txt", "dest/dir - 副本"}));
  EXPECT_TRUE(win.set.empty());  // a copy leaves the clipboard as it was

  // A folder into itself or its own subfolder: refused before anything is copied.
  std::tie(uris, gnome) = clipboard_texts_for({(w.root / "dest").string()}, false);
  win.texts = dispatch::WindowControl::ClipboardFileTexts{uris, gnome};
  for (std::string target : {"dest", "dest/dir"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(w.runner.err("paste_files_into", {{"wsId", w.id}, {"targetRel", target}}),
              "invalid input: cannot paste a folder into itself or its own subfolder: " + (w.root / "dest").string());
  }

  // Cut: moved, and the clipboard cleared.
  std::tie(uris, gnome) = clipboard_texts_for({(src / "report.txt").string()}, true);
  win.texts = dispatch::WindowControl::ClipboardFileTexts{uris, gnome};
  pasted = w.runner.ok("paste_files_into", {{"wsId", w.id}, {"targetRel", ""}});
  EXPECT_EQ(pasted, (Json{"report.txt"}));
  EXPECT_FALSE(fs::exists(src / "report.txt"));
  ASSERT_EQ(win.set.size(), 1u);
  EXPECT_EQ(win.set[0], (std::pair<std::string, std::string>{"", ""}));

  EXPECT_EQ(w.runner.err("paste_files_into", {{"wsId", w.id}, {"targetRel", "../outside"}}),
            "invalid input: path escapes workspace root: ../outside");

  w.runner.ok("clipboard_write_files", {{"paths", {"/tmp/a b.txt"}}, {"cut", true}});
  EXPECT_EQ(win.set.back(), (std::pair<std::string, std::string>{"file:///tmp/a%20b.txt\r\n", "cut\nfile:///tmp/a%20b.txt"}));
  w.runner.app().set_window(nullptr);
}

TEST(SaveClipboardFile, NamesAndExclusiveCreate) {
  Workspace w;
  auto st = w.runner.app().try_state<state::AppState>();
  std::vector<std::string> saved;
  for (int i = 0; i < 3; ++i) saved.push_back(w.runner.ok("save_clipboard_file", {{"name", "  a:b?.png "}, {"bytes", {1, 2, 3}}}));
  std::set<std::string> distinct(saved.begin(), saved.end());
  EXPECT_EQ(distinct.size(), 3u);
  for (const auto& p : saved) {
    EXPECT_EQ(fs::path(p).parent_path(), st->attachment_dir / "clipboard");
    EXPECT_NE(p.find("-a_b_.png"), std::string::npos) << p;
    EXPECT_EQ(testkit::read_file(p), std::string("\x01\x02\x03", 3));
  }
  std::string blank = w.runner.ok("save_clipboard_file", {{"name", "\u3000 "}, {"bytes", Json::array()}});
  EXPECT_NE(blank.find("-pasted.bin"), std::string::npos);
}

}  // namespace
}  // namespace tw::files
