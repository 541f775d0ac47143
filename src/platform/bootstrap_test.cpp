#include "platform/bootstrap.h"
#include "support/capture_stderr.h"

#include <sys/stat.h>

#include <fstream>
#include <gtest/gtest.h>

#include "base/core/core.h"
#include "platform/test_support.h"

namespace tw::bootstrap {
namespace {

namespace fs = std::filesystem;
using platform::testing::ScopedEnv;
using platform::testing::TempDir;
using platform::testing::write_file;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Fixture {
  TempDir tmp;
  AppFolders folders{tmp.path() / "data" / "com.tarnwheel.desktop",
                     tmp.path() / "config" / "com.tarnwheel.desktop"};
  void bootstrap_file(const std::string& text) {
    write_file(folders.config / kBootstrapFileName, text);
  }
};

TEST(Bootstrap, ResolvesDataAndAttachmentDirectories) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::string want_data;  // "@data" stands for the fixture's application data folder
    std::string want_attachments;
  };
  const Case cases[] = {
      {"no file", std::nullopt, "@data", "@data/attachments"},
      {"data override only", R"({"dataDirOverride": "/srv/tw"})", "/srv/tw", "/srv/tw/attachments"},
      {"attachment override used as it is",
       R"({"dataDirOverride": "/srv/tw", "attachmentDirOverride": "/media/att"})", "/srv/tw",
       "/media/att"},
      {"empty override is unset", R"({"dataDirOverride": "", "attachmentDirOverride": ""})",
       "@data", "@data/attachments"},
      {"blank override is a path", R"({"dataDirOverride": "  "})", "  ", "  /attachments"},
      {"array form", R"(["/a", null])", "/a", "/a/attachments"},
      {"array form, one value", R"(["/a"])", "/a", "/a/attachments"},
      {"unknown key ignored", R"({"theme": {"x": [1, 2]}, "dataDirOverride": "/b", "n": 3})", "/b",
       "/b/attachments"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    if (c.file) f.bootstrap_file(*c.file);
    auto expand = [&](const std::string& s) {
      if (s.rfind("@data", 0) == 0) return f.folders.data.string() + s.substr(5);
      return s;
    };
    EXPECT_EQ(resolve_data_dir(f.folders).string(), expand(c.want_data));
    EXPECT_EQ(resolve_attachment_dir(f.folders).string(), expand(c.want_attachments));
  }
}

TEST(Bootstrap, UnparsableFilesGiveDefaultsAndStayUntouched) {
  struct Case {
    const char* name;
    std::string text;
    std::string message_part;
  };
  const Case cases[] = {
      {"duplicate key", "{\n  \"dataDirOverride\": \"/a\",\n  \"dataDirOverride\": \"/b\"\n}",
       "duplicate field `dataDirOverride` at line 3"},
      {"not JSON", "dataDirOverride=/a", "parse error at line 1"},
      {"bare string", "\"/a\"", "expected struct BootstrapConfig"},
      {"number field", "{\"attachmentDirOverride\": 5}", "invalid type: integer `5`, expected a string"},
      {"three elements", "[\"/a\", null, \"/c\"]", "invalid length 3"},
      {"trailing garbage", "{} x", "parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.bootstrap_file(c.text);
    ::tw::testing::capture_stderr();
    EXPECT_EQ(load_bootstrap_config(f.folders), BootstrapConfig{});
    const std::string err = ::tw::testing::captured_stderr();
    const std::string path = (f.folders.config / kBootstrapFileName).string();
    EXPECT_EQ(err.rfind("[bootstrap] parse " + path + " failed: ", 0), 0u) << err;
    EXPECT_NE(err.find(c.message_part), std::string::npos) << err;
    EXPECT_NE(err.find(" — using defaults\n"), std::string::npos) << err;
    EXPECT_EQ(read_all(f.folders.config / kBootstrapFileName), c.text);
  }
}

TEST(Bootstrap, MissingFileIsSilentAndInvalidUtf8IsAReadFailure) {
  Fixture f;
  ::tw::testing::capture_stderr();
  EXPECT_EQ(load_bootstrap_config(f.folders), BootstrapConfig{});
  EXPECT_EQ(::tw::testing::captured_stderr(), "");

  f.bootstrap_file("{\"dataDirOverride\": \"/a\xff\"}");
  ::tw::testing::capture_stderr();
  EXPECT_EQ(load_bootstrap_config(f.folders), BootstrapConfig{});
  EXPECT_EQ(::tw::testing::captured_stderr().rfind("[bootstrap] read ", 0), 0u);
}

TEST(Bootstrap, WritesTheExactFormatAndReadsItBack) {
  struct Case {
    BootstrapConfig config;
    std::string text;
  };
  const Case cases[] = {
      {{}, "{\n  \"dataDirOverride\": null,\n  \"attachmentDirOverride\": null\n}"},
      {{"/srv/tw \"x\"", std::nullopt},
       "{\n  \"dataDirOverride\": \"/srv/tw \\\"x\\\"\",\n  \"attachmentDirOverride\": null\n}"},
      {{"C:\\data", "/att"},
       "{\n  \"dataDirOverride\": \"C:\\\\data\",\n  \"attachmentDirOverride\": \"/att\"\n}"},
  };
  for (const auto& c : cases) {
    Fixture f;
    save_bootstrap_config(c.config, f.folders);
    EXPECT_EQ(read_all(f.folders.config / kBootstrapFileName), c.text);
    EXPECT_EQ(load_bootstrap_config(f.folders), c.config);
    EXPECT_FALSE(fs::exists(f.folders.config / "tarnwheel-bootstrap.json.tmp"));
  }
}

TEST(Bootstrap, RewriteKeepsTheFileModeAndRefusesInvalidUtf8) {
  Fixture f;
  save_bootstrap_config({"/a", std::nullopt}, f.folders);
  const fs::path file = f.folders.config / kBootstrapFileName;
  ::chmod(file.c_str(), 0600);
  save_bootstrap_config({"/b", std::nullopt}, f.folders);
  struct stat st {};
  ::stat(file.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_THROW(save_bootstrap_config({std::string("/bad\xff"), std::nullopt}, f.folders), AppError);
  EXPECT_EQ(load_bootstrap_config(f.folders).data_dir_override, "/b");
}

TEST(Bootstrap, LegacyCopyNeverOverwritesACurrentFile) {
  TempDir tmp;
  const fs::path legacy = tmp.path() / "old";
  const fs::path config = tmp.path() / "new";
  const std::string legacy_text = "{\"dataDirOverride\": \"/legacy\"}";

  // Nothing to copy.
  ::tw::testing::capture_stderr();
  copy_legacy_bootstrap(legacy, config);
  EXPECT_EQ(::tw::testing::captured_stderr(), "");
  EXPECT_FALSE(fs::exists(config));

  // Copied byte for byte; the legacy file stays.
  write_file(legacy / kLegacyBootstrapFileName, legacy_text);
  ::tw::testing::capture_stderr();
  copy_legacy_bootstrap(legacy, config);
  EXPECT_EQ(::tw::testing::captured_stderr(),
            "[migrate] copied legacy bootstrap: " + (legacy / kLegacyBootstrapFileName).string() +
                " -> " + (config / kBootstrapFileName).string() + "\n");
  EXPECT_EQ(read_all(config / kBootstrapFileName), legacy_text);
  EXPECT_TRUE(fs::exists(legacy / kLegacyBootstrapFileName));

  // A different current file wins.
  write_file(config / kBootstrapFileName, "{}");
  copy_legacy_bootstrap(legacy, config);
  EXPECT_EQ(read_all(config / kBootstrapFileName), "{}");
}

TEST(Bootstrap, PrepareDataDirMigratesThenCreatesAPrivateDirectory) {
  TempDir tmp;
  ScopedEnv home("HOME", tmp.path().string());
  ScopedEnv data("XDG_DATA_HOME", std::nullopt);
  ScopedEnv config("XDG_CONFIG_HOME", (tmp.path() / "cfg").string());
  const fs::path moved = tmp.path() / "moved-data";
  write_file(tmp.path() / "cfg" / kLegacyIdentifier / kLegacyBootstrapFileName,
             "{\"dataDirOverride\": \"" + moved.string() + "\"}");
  ::tw::testing::capture_stderr();
  const fs::path d = prepare_data_dir();
  ::tw::testing::captured_stderr();
  EXPECT_EQ(d, moved);
  struct stat st {};
  ASSERT_EQ(::stat(moved.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::exists(tmp.path() / "cfg" / "com.tarnwheel.desktop" / kBootstrapFileName));
}

}  // namespace
}  // namespace tw::bootstrap
