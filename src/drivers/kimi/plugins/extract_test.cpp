#include <gtest/gtest.h>

#include <set>

#include "drivers/kimi/kimi.h"
#include "drivers/kimi/plugins/test_server.h"
#include "support/testkit.h"

namespace tw::kimi {
namespace {

using testing::python;
using testing::run;
using testkit::read_file;
using testkit::TempDir;
using testkit::write_file;

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "ok";
}

// Every path under `root`, relative, folders with a trailing "/".
std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = fs::relative(it->path(), root).string();
    out.insert(it->is_directory() && !it->is_symlink() ? rel + "/" : rel);
  }
  return out;
}

TEST(KimiArchive, EntryPathCheck) {
  struct Case {
    std::string path;
    std::string expected;
  };
  const Case cases[] = {
      {"a/b.txt", "ok"},
      {"../x", "invalid input: 路径穿越拒绝: ../x"},
      {"a/../b", "invalid input: 路径穿越拒绝: a/../b"},
      {"a\\..\\b", "invalid input: 路径穿越拒绝: a\\..\\b"},
      {"a/..b", "ok"},
      {"C:/x", "invalid input: 绝对路径拒绝: C:/x"},
      {"c:\\x", "invalid input: 绝对路径拒绝: c:\\x"},
      {"C:x", "ok"},
      {"//server/share", "invalid input: 绝对路径拒绝: //server/share"},
      {"\\\\?\\C:\\x", "invalid input: 绝对路径拒绝: \\\\?\\C:\\x"},
      {"/etc/y", "ok"},
      {"C:/../x", "invalid input: 路径穿越拒绝: C:/../x"},  // traversal is checked first
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(error_of([&] { check_archive_entry_path(c.path); }), c.expected);
  }
}

class KimiExtract : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(target());
    fs::create_directories(outside());
  }
  fs::path target() const { return work_ / "extracted"; }
  fs::path outside() const { return work_ / "outside"; }
  // Nothing but the archive, the target and the untouched sentinel folder in the work folder.
  void expect_nothing_outside() {
    std::set<std::string> top;
    for (const auto& e : fs::directory_iterator(work_.path())) top.insert(e.path().filename().string());
    top.erase("archive.zip");
    top.erase("archive.tar.gz");
    EXPECT_EQ(top, (std::set<std::string>{"extracted", "outside"}));
    EXPECT_TRUE(fs::is_empty(outside()));
  }
  TempDir work_;
};

TEST_F(KimiExtract, RealTarAndZipMatchBsdtarListing) {
  TempDir src;
  write_file(src / "demo" / "kimi.plugin.json", R"({"name":"demo","version":"1.0.0"})");
  write_file(src / "demo" / "skills" / "one" / "SKILL.md", "# one\n");
  write_file(src / "demo" / "README.md", std::string(300000, 'x'));
  fs::create_directories(src / "demo" / "empty");
  ASSERT_EQ(run({"tar", "-czf", (work_ / "archive.tar.gz").string(), "demo"}, src.path()), 0);
  ASSERT_EQ(run({"zip", "-qr", (work_ / "archive.zip").string(), "demo"}, src.path()), 0);
  for (bool zip : {false, true}) {
    SCOPED_TRACE(zip ? "zip" : "tar.gz");
    fs::remove_all(target());
    fs::create_directories(target());
    fs::path archive = work_ / (zip ? "archive.zip" : "archive.tar.gz");
    if (zip) {
      extract_plugin_zip(archive, target());
    } else {
      extract_plugin_tar_gz(archive, target());
    }
    std::string listing;
    ASSERT_EQ(run({"bsdtar", "-tf", archive.string()}, work_.path(), &listing), 0);
    std::set<std::string> listed;
    for (size_t s = 0, e; (e = listing.find('\n', s)) != std::string::npos; s = e + 1) listed.insert(listing.substr(s, e - s));
    EXPECT_EQ(tree(target()), listed);
    EXPECT_EQ(read_file(target() / "demo" / "README.md"), std::string(300000, 'x'));
    EXPECT_EQ(find_extracted_plugin_root(target()), target() / "demo");
    expect_nothing_outside();
  }
}

TEST_F(KimiExtract, HostileTarArchivesAreRefused) {
  struct Case {
    const char* name;
    std::string members;  // Python statements adding members to the open tarfile `t`
    std::string expected;
  };
  const std::string out = outside().string();
  const Case cases[] = {
      {"dot-dot entry", "add(t, '../outside/evil')", "invalid input: 路径穿越拒绝: ../outside/evil"},
      {"inner dot-dot", "add(t, 'a/../../outside/evil')", "invalid input: 路径穿越拒绝: a/../../outside/evil"},
      {"drive path", "add(t, 'C:/evil')", "invalid input: 绝对路径拒绝: C:/evil"},
      {"network path", "add(t, '//host/evil')", "invalid input: 绝对路径拒绝: //host/evil"},
      {"symlink out, file through it",
       "link(t, 'p/ln', tarfile.SYMTYPE, '" + out + "'); add(t, 'p/ln/evil')", "invalid input: 拒绝链接条目: p/ln"},
      {"hard link", "add(t, 'p/a'); link(t, 'p/b', tarfile.LNKTYPE, '/etc/passwd')", "invalid input: 拒绝链接条目: p/b"},
      {"fifo", "link(t, 'p/f', tarfile.FIFOTYPE, '')", "invalid input: 拒绝特殊文件条目: p/f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(target());
    fs::create_directories(target());
    std::string prog =
        "import tarfile, io\n"
        "def add(t, n):\n"
        "  i = tarfile.TarInfo(n); d = b'pwned'; i.size = len(d); t.addfile(i, io.BytesIO(d))\n"
        "def link(t, n, ty, to):\n"
        "  i = tarfile.TarInfo(n); i.type = ty; i.linkname = to; t.addfile(i)\n"
        "t = tarfile.open('archive.tar.gz', 'w:gz', format=tarfile.PAX_FORMAT)\n" +
        c.members + "\nt.close()\n";
    ASSERT_EQ(python(prog, work_.path()), 0);
    EXPECT_EQ(error_of([&] { extract_plugin_tar_gz(work_ / "archive.tar.gz", target()); }), c.expected);
    expect_nothing_outside();
  }
}

TEST_F(KimiExtract, TarRootIsDroppedAndGlobalHeaderSkipped) {
  std::string prog =
      "import tarfile, io\n"
      "t = tarfile.open('archive.tar.gz', 'w:gz', format=tarfile.PAX_FORMAT, pax_headers={'comment': 'x'})\n"
      "i = tarfile.TarInfo('/etc/y'); i.size = 2; t.addfile(i, io.BytesIO(b'hi'))\n"
      "t.close()\n";
  ASSERT_EQ(python(prog, work_.path()), 0);
  extract_plugin_tar_gz(work_ / "archive.tar.gz", target());
  EXPECT_EQ(read_file(target() / "etc" / "y"), "hi");
  expect_nothing_outside();
}

TEST_F(KimiExtract, HostileZipArchivesAreRefused) {
  struct Case {
    const char* name;
    std::string members;  // Python statements on the open ZipFile `z`
    std::string expected;
  };
  const Case cases[] = {
      {"dot-dot first", "z.writestr('../b', 'x')", "invalid input: 非法 zip 条目名: ../b"},
      {"root", "z.writestr('/b', 'x')", "invalid input: 非法 zip 条目名: /b"},
      {"drive", "z.writestr('C:/b', 'x')", "invalid input: 非法 zip 条目名: C:/b"},
      {"inner dot-dot", "z.writestr('a/../b', 'x')", "invalid input: 路径穿越拒绝: a/../b"},
      {"symlink", "i = zipfile.ZipInfo('ln'); i.create_system = 3; i.external_attr = 0o120777 << 16; z.writestr(i, '/etc/passwd')",
       "invalid input: 拒绝链接条目: ln"},
      {"NUL in a name", "z.writestr('evilXname', 'x')", "invalid input: 非法 zip 条目名: evil\\0name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(target());
    fs::create_directories(target());
    std::string prog = "import zipfile\nz = zipfile.ZipFile('archive.zip', 'w')\n" + c.members + "\nz.close()\n";
    if (std::string(c.name) == "NUL in a name")
      prog += "b = open('archive.zip','rb').read().replace(b'evilXname', b'evil\\x00name')\nopen('archive.zip','wb').write(b)\n";
    ASSERT_EQ(python(prog, work_.path()), 0);
    EXPECT_EQ(error_of([&] { extract_plugin_zip(work_ / "archive.zip", target()); }), c.expected);
    expect_nothing_outside();
  }
}

TEST_F(KimiExtract, ZipFolderByBackslashAndWrongKinds) {
  ASSERT_EQ(python("import zipfile\nz = zipfile.ZipFile('archive.zip', 'w')\nz.writestr('d\\\\', '')\nz.close()\n", work_.path()), 0);
  extract_plugin_zip(work_ / "archive.zip", target());
  EXPECT_TRUE(fs::is_directory(target() / "d"));
  write_file(work_ / "archive.tar.gz", "this is no archive at all");
  fs::copy_file(work_ / "archive.tar.gz", work_ / "archive.zip", fs::copy_options::overwrite_existing);
  fs::remove_all(target());
  fs::create_directories(target());
  EXPECT_EQ(error_of([&] { extract_plugin_zip(work_ / "archive.zip", target()); }).substr(0, 26), "invalid input: 读取 zip ");
  EXPECT_EQ(error_of([&] { extract_plugin_tar_gz(work_ / "archive.tar.gz", target()); }).substr(0, 28), "io error: tar 条目错误: ");
  EXPECT_TRUE(fs::is_empty(target()));
  EXPECT_EQ(error_of([&] { extract_plugin_zip(work_ / "missing.zip", target()); }).substr(0, 17), "io error: 打开 ");
}

TEST_F(KimiExtract, CapsStopBombsAndEntryFloods) {
  // 10 GiB of zeros in one entry: one header member and 160 gzip members of 64 MiB each.
  std::string prog =
      "import tarfile, gzip\n"
      "i = tarfile.TarInfo('bomb/zero'); i.size = 10 << 30\n"
      "head = gzip.compress(i.tobuf(format=tarfile.GNU_FORMAT), 1)\n"
      "block = gzip.compress(bytes(64 << 20), 9)\n"
      "f = open('archive.tar.gz', 'wb'); f.write(head)\n"
      "for _ in range(160): f.write(block)\n"
      "f.close()\n";
  ASSERT_EQ(python(prog, work_.path()), 0);
  EXPECT_LT(fs::file_size(work_ / "archive.tar.gz"), uint64_t{20} << 20);
  EXPECT_EQ(error_of([&] { extract_plugin_tar_gz(work_ / "archive.tar.gz", target()); }),
            "invalid input: 归档解压后超过大小上限 (1024 MiB)，已拒绝");
  fs::remove(work_ / "archive.tar.gz");
  fs::remove_all(target());
  fs::create_directories(target());
  ASSERT_EQ(python("import zipfile\nz = zipfile.ZipFile('archive.zip', 'w')\n"
                   "for n in range(20): z.writestr('f%d' % n, 'x')\nz.close()\n",
                   work_.path()),
            0);
  ExtractLimits small;
  small.max_entries = 10;
  EXPECT_EQ(error_of([&] { extract_plugin_zip(work_ / "archive.zip", target(), small); }),
            "invalid input: 归档条目超过上限 (10 个)，已拒绝");
  expect_nothing_outside();
}

}  // namespace
}  // namespace tw::kimi
