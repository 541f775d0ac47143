#include "base/config_files/config_files.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

#include "base/config_files/toml_test_util.h"

namespace tw::config_files {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class ConfigFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = tw_temp_template("tw-config-files-XXXXXX");
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }

  static void put(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary);
    out << bytes;
  }
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Every name in the folder, to catch left-over temporary files.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  template <typename Fn>
  static std::string error_of(Fn fn) {
    try {
      fn();
    } catch (const AppError& e) {
      return e.what();
    }
    return "(no error)";
  }

  fs::path dir_;
};

// Makes every write of more than `limit` bytes fail half-way (EFBIG) while alive.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t limit) {
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit l = old_;
    l.rlim_cur = limit;
    ::setrlimit(RLIMIT_FSIZE, &l);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  void (*old_handler_)(int);
};

TEST_F(ConfigFilesTest, MissingTomlReadsEmptyAndWritingCreatesFolders) {
  fs::path path = dir_ / "home" / ".codex" / "config.toml";
  TomlDocument doc = read_toml_document(path);
  EXPECT_EQ(doc.to_string(), "");
  doc.set({"mcp_servers", "github", "command"}, TomlValue::string("npx"));
  write_toml_document(path, doc);
  EXPECT_EQ(slurp(path), "[mcp_servers.github]\ncommand = \"npx\"\n");
}

TEST_F(ConfigFilesTest, TomlWithCommentsWrittenBackUnchangedOrOnlyWhereEdited) {
  fs::path path = dir_ / "config.toml";
  const std::string original = testing::to_crlf(testing::fixture("codex_config.toml"));
  put(path, original);
  write_toml_document(path, read_toml_document(path));
  EXPECT_EQ(slurp(path), original);

  TomlDocument doc = read_toml_document(path);
  doc.set({"mcp_servers", "github", "enabled"}, TomlValue::boolean(true));
  write_toml_document(path, doc);
  testing::LineDiff d = testing::diff_lines(original, slurp(path));
  EXPECT_EQ(d.removed, std::vector<std::string>{"enabled = false\r\n"});
  EXPECT_EQ(d.added, std::vector<std::string>{"enabled = true\r\n"});
  EXPECT_EQ(names(), std::vector<std::string>{"config.toml"});
}

TEST_F(ConfigFilesTest, InvalidTomlIsRefusedNamingTheLineAndLeftUntouched) {
  fs::path path = dir_ / "config.toml";
  const std::string bad = "model = \"o3\"\n# fine so far\n[mcp_servers.x\ncommand = \"npx\"\n";
  put(path, bad);
  std::string err = error_of([&] { read_toml_document(path); });
  EXPECT_EQ(err.rfind("invalid input: 解析 " + path.string() + " 失败: ", 0), 0u) << err;
  EXPECT_NE(err.find("line 3"), std::string::npos) << err;
  EXPECT_EQ(slurp(path), bad);

  put(path, "a = \"\xff\"\n");
  EXPECT_EQ(error_of([&] { read_toml_document(path); }),
            "io error: 读取 " + path.string() + " 失败: stream did not contain valid UTF-8");
}

TEST_F(ConfigFilesTest, UnreadableTomlIsAnErrorNotAnEmptyDocument) {
  // A folder where the file should be: reading fails, and nothing may then overwrite it.
  fs::path path = dir_ / "config.toml";
  fs::create_directory(path);
  std::string err = error_of([&] { read_toml_document(path); });
  EXPECT_EQ(err.rfind("io error: 读取 " + path.string() + " 失败: ", 0), 0u) << err;
}

TEST_F(ConfigFilesTest, WriteKeepsModeAndSymbolicLinks) {
  fs::path real = dir_ / "dotfiles-config.toml";
  fs::path link = dir_ / "config.toml";
  put(real, "a = 1\n");
  ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
  fs::create_symlink(real.filename(), link);
  TomlDocument doc = read_toml_document(link);
  doc.set({"a"}, TomlValue::integer(2));
  write_toml_document(link, doc);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(slurp(real), "a = 2\n");
  struct stat sb {};
  ASSERT_EQ(::stat(real.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0640u);
  EXPECT_EQ(names(), (std::vector<std::string>{"config.toml", "dotfiles-config.toml"}));
}

// A rewrite killed before its rename leaves a temporary (of a .env, it holds keys): the next
// rewrite of that file removes ours once they are stale, and leaves everything else.
TEST_F(ConfigFilesTest, StaleTemporariesOfTheSameFileGoAtItsNextRewrite) {
  fs::path env = dir_ / ".env";
  put(env, "A=1\n");
  const fs::path stale = dir_ / "..env.tw-0123456789ab.tmp";
  const fs::path fresh = dir_ / "..env.tw-ba9876543210.tmp";
  const fs::path other_file = dir_ / ".config.yaml.tw-0123456789ab.tmp";
  const fs::path not_ours = dir_ / "..env.tw-user.tmp";
  for (const auto& p : {stale, fresh, other_file, not_ours}) put(p, "B=2\n");
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (const auto& p : {stale, other_file, not_ours}) fs::last_write_time(p, old);
  replace_file(env, "A=2\n");
  EXPECT_EQ(slurp(env), "A=2\n");
  EXPECT_EQ(names(), (std::vector<std::string>{"..env.tw-ba9876543210.tmp", "..env.tw-user.tmp",
                                               ".config.yaml.tw-0123456789ab.tmp", ".env"}));

  // A new file gets the mode creating it gives, though its temporary was private.
  const mode_t mask = ::umask(022);
  replace_file(dir_ / "new.txt", "x");
  ::umask(mask);
  struct stat sb {};
  ASSERT_EQ(::stat((dir_ / "new.txt").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0644u);
}

TEST_F(ConfigFilesTest, WriteThatFailsHalfwayLeavesTheOldFileWhole) {
  fs::path toml_path = dir_ / "config.toml";
  fs::path json_path = dir_ / "settings.json";
  const std::string old_toml = "model = \"o3\"\n";
  const std::string old_json = "{\"a\": 1}";
  put(toml_path, old_toml);
  put(json_path, old_json);
  TomlDocument doc = read_toml_document(toml_path);
  doc.set({"big"}, TomlValue::string(std::string(20000, 'x')));
  json big = {{"big", std::string(20000, 'x')}};
  std::string toml_err, json_err;
  {
    FileSizeLimit limit(4096);
    toml_err = error_of([&] { write_toml_document(toml_path, doc); });
    json_err = error_of([&] { write_json_file(json_path, big); });
  }
  EXPECT_EQ(toml_err, "io error: 写入 " + toml_path.string() + " 失败: File too large");
  EXPECT_EQ(json_err, "io error: write " + json_path.string() + ": File too large");
  EXPECT_EQ(slurp(toml_path), old_toml);
  EXPECT_EQ(slurp(json_path), old_json);
  EXPECT_EQ(names(), (std::vector<std::string>{"config.toml", "settings.json"}));
}

TEST_F(ConfigFilesTest, ParentThatCannotBeCreatedIsNamed) {
  fs::path blocker = dir_ / "blocker";
  put(blocker, "a file, not a folder");
  EXPECT_EQ(error_of([&] { write_toml_document(blocker / "sub" / "config.toml", TomlDocument()); })
                .rfind("io error: 创建目录 " + (blocker / "sub").string() + " 失败: ", 0),
            0u);
  EXPECT_EQ(error_of([&] { write_json_file(blocker / "sub" / "s.json", json::object()); })
                .rfind("io error: create_dir " + (blocker / "sub").string() + ": ", 0),
            0u);
}

TEST_F(ConfigFilesTest, ReadJsonFile) {
  struct Case {
    const char* name;
    std::optional<std::string> bytes;  // nullopt: no file
    json value;                        // when no error
    std::string error;                 // expected text with {} for the path
  };
  const Case cases[] = {
      {"missing file", std::nullopt, json::object(), ""},
      {"blanks and newlines", " \n\t\r\n ", json::object(), ""},
      {"object", "{\"b\": 1, \"a\": [1.0, 2]}", json{{"a", {1.0, 2}}, {"b", 1}}, ""},
      {"array", "[1, 2]", {}, "invalid input: {} is not a JSON object"},
      {"null", "null", {}, "invalid input: {} is not a JSON object"},
      {"syntax error", "{\"a\": }", {}, "invalid input: parse {}: "},
      {"not UTF-8", "{\"a\": \"\xc3\x28\"}", {}, "io error: read {}: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path path = dir_ / "settings.json";
    fs::remove(path);
    if (c.bytes) put(path, *c.bytes);
    std::string want = c.error;
    if (auto at = want.find("{}"); at != std::string::npos) want.replace(at, 2, path.string());
    if (want.empty()) {
      EXPECT_EQ(read_json_file(path), c.value);
    } else {
      EXPECT_EQ(error_of([&] { read_json_file(path); }).rfind(want, 0), 0u) << want;
    }
  }
  fs::create_directory(dir_ / "a-folder");
  EXPECT_EQ(error_of([&] { read_json_file(dir_ / "a-folder"); }).rfind("io error: read ", 0), 0u);
}

TEST_F(ConfigFilesTest, WriteJsonFileSortsKeysAndIndentsByTwo) {
  fs::path path = dir_ / "deep" / "er" / "settings.json";
  put(dir_ / "in.json", "{\"b\": {\"z\": 1, \"y\": [true, null]}, \"a\": 1.0, \"é\": \"ü\", \"B\": 18446744073709551615}");
  write_json_file(path, read_json_file(dir_ / "in.json"));
  EXPECT_EQ(slurp(path),
            "{\n  \"B\": 18446744073709551615,\n  \"a\": 1.0,\n  \"b\": {\n    \"y\": [\n      true,\n      null\n"
            "    ],\n    \"z\": 1\n  },\n  \"é\": \"ü\"\n}");
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  write_json_file(path, json::object());
  EXPECT_EQ(slurp(path), "{}");
  struct stat sb {};
  ASSERT_EQ(::stat(path.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0600u);

  std::string err = error_of([&] { write_json_file(path, json{{"bad", "\xff"}}); });
  EXPECT_EQ(err.rfind("internal: serialize settings: ", 0), 0u) << err;
  EXPECT_EQ(slurp(path), "{}");
}

TEST(ModelCatalogEntryTest, ReadsEntries) {
  struct Case {
    const char* name;
    json entry;
    std::optional<ModelCatalogEntry> want;  // nullopt: fails
  };
  const Case cases[] = {
      {"listed shell model",
       {{"slug", "gpt-5"}, {"context_window", 272000}, {"visibility", "list"}, {"shell_type", "shell_command"}},
       ModelCatalogEntry{"gpt-5", 272000, true}},
      {"negative window", {{"slug", "a"}, {"context_window", -5}}, ModelCatalogEntry{"a", 0, false}},
      {"floating window", {{"slug", "a"}, {"context_window", 128000.0}}, ModelCatalogEntry{"a", 0, false}},
      {"huge window", {{"slug", "a"}, {"context_window", 18446744073709551615ull}},
       ModelCatalogEntry{"a", 18446744073709551615ull, false}},
      {"list without shell type", {{"slug", "a"}, {"visibility", "list"}}, ModelCatalogEntry{"a", 0, false}},
      {"unified exec", {{"slug", "a"}, {"visibility", "list"}, {"shell_type", "unified_exec"}},
       ModelCatalogEntry{"a", 0, true}},
      {"another shell type", {{"slug", "a"}, {"visibility", "list"}, {"shell_type", "local"}},
       ModelCatalogEntry{"a", 0, false}},
      {"hidden", {{"slug", "a"}, {"visibility", "hide"}, {"shell_type", "shell_command"}},
       ModelCatalogEntry{"a", 0, false}},
      {"visibility not a string", {{"slug", "a"}, {"visibility", 1}, {"shell_type", "shell_command"}},
       ModelCatalogEntry{"a", 0, false}},
      {"no slug", {{"context_window", 1}}, std::nullopt},
      {"slug not a string", {{"slug", 1}}, std::nullopt},
      {"not an object", json::array({"slug"}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.want) {
      try {
        read_model_catalog_entry(c.entry);
        ADD_FAILURE() << "accepted";
      } catch (const AppError& e) {
        EXPECT_EQ(e.kind(), AppError::Kind::kInternal);
        EXPECT_STREQ(e.what(), "internal: 模型目录条目缺少 slug");
      }
      continue;
    }
    ModelCatalogEntry got = read_model_catalog_entry(c.entry);
    EXPECT_EQ(got.slug, c.want->slug);
    EXPECT_EQ(got.context_window, c.want->context_window);
    EXPECT_EQ(got.listed_shell_command, c.want->listed_shell_command);
  }
}

}  // namespace
}  // namespace tw::config_files
