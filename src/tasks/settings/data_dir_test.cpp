#include "tasks/settings/data_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "tasks/settings/test_support.h"

namespace tw::config_cmds::testing {
namespace {

std::string read_all(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class DataDirTest : public ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    data_ = folders_.data;
    fs::create_directories(data_ / "sessions" / "empty");
    std::ofstream(data_ / "sessions" / "a.jsonl") << "12345";
    std::ofstream(data_ / "tarnwheel-bootstrap.json") << "{}";
    fs::create_directories(data_ / "deep");
    std::ofstream(data_ / "deep" / "tarnwheel-bootstrap.json") << "xy";
    fs::create_symlink("/etc", data_ / "link-out");
    sql("CREATE TABLE rows(id INTEGER PRIMARY KEY, v TEXT)");
  }
  int64_t count_rows(const fs::path& db_file) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT COUNT(*), COALESCE(MAX(id), 0) FROM rows", -1, &st, nullptr);
    int64_t n = -1;
    if (sqlite3_step(st) == SQLITE_ROW) {
      n = sqlite3_column_int64(st, 0);
      EXPECT_EQ(n, sqlite3_column_int64(st, 1)) << "rows are a gap-free prefix";
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return n;
  }
  fs::path data_;
};

TEST_F(DataDirTest, MoveCopiesALiveDatabaseBeingWrittenTo) {
  for (int i = 0; i < 200; ++i) sql("INSERT INTO rows(v) VALUES ('before')");
  // A writer through the store and one through a connection of its own, as another
  // process would be, both running while the move copies.
  std::atomic<bool> stop{false};
  std::atomic<int64_t> committed{200};
  std::thread store_writer([&] {
    while (!stop) {
      {
        auto g = db_->lock();
        if (sqlite3_exec(g->db(), "INSERT INTO rows(v) VALUES ('during')", nullptr, nullptr, nullptr) == SQLITE_OK) {
          ++committed;
        }
      }
      // A mutex re-taken in a tight loop would starve the command waiting for it.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::thread outside_writer([&] {
    sqlite3* db = nullptr;
    sqlite3_open((data_ / "tarnwheel.db").c_str(), &db);
    sqlite3_busy_timeout(db, 5);
    while (!stop) {
      sqlite3_exec(db, "BEGIN IMMEDIATE; INSERT INTO rows(v) VALUES ('outside'); COMMIT;", nullptr, nullptr, nullptr);
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      // Room for the copy's read lock between two transactions of the other process.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    sqlite3_close(db);
  });
  std::this_thread::yield();
  int64_t floor = committed.load();
  fs::path target = root_ / "elsewhere" / "new-data";
  Json r = ok("apply_data_dir_change", {{"newPath", target.string()}});
  stop = true;
  store_writer.join();
  outside_writer.join();

  EXPECT_EQ(r["oldPath"], fs::canonical(data_).string());
  EXPECT_EQ(r["newPath"], target.string()) << "a folder that did not exist is answered as received";
  // The copy opens as a store with every row that was committed before it was taken.
  int64_t copied = count_rows(target / "tarnwheel.db");
  EXPECT_GE(copied, floor);
  auto copy = store::StoreHandle::open(target / "tarnwheel.db", {plain_sealer(), {}});
  {
    auto g = copy.lock();
    char* e = nullptr;
    std::string result;
    sqlite3_exec(g->db(), "PRAGMA integrity_check", [](void* out, int, char** v, char**) {
      *static_cast<std::string*>(out) = v[0];
      return 0;
    }, &result, &e);
    EXPECT_EQ(result, "ok");
  }
  EXPECT_EQ(fs::status(target / "tarnwheel.db").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // The tree: files and empty folders copied, links and the top bootstrap file not.
  EXPECT_EQ(read_all(target / "sessions" / "a.jsonl"), "12345");
  EXPECT_TRUE(fs::is_directory(target / "sessions" / "empty"));
  EXPECT_EQ(read_all(target / "deep" / "tarnwheel-bootstrap.json"), "xy");
  EXPECT_FALSE(fs::exists(fs::symlink_status(target / "link-out")));
  EXPECT_FALSE(fs::exists(target / "tarnwheel-bootstrap.json"));
  EXPECT_FALSE(fs::exists(target / ".tarnwheel-write-probe"));
  EXPECT_EQ(r["migratedBytes"].get<uint64_t>(), 5u + 2u + fs::file_size(target / "tarnwheel.db"));
  // The old folder stays whole; the bootstrap file points to the new place.
  EXPECT_GE(count_rows(data_ / "tarnwheel.db"), copied);
  EXPECT_EQ(read_all(data_ / "sessions" / "a.jsonl"), "12345");
  auto cfg = bootstrap::load_bootstrap_config(folders_);
  EXPECT_EQ(cfg.data_dir_override, target.string());
  EXPECT_FALSE(cfg.attachment_dir_override.has_value());

  Json info = ok("get_bootstrap_config", Json::object());
  EXPECT_EQ(info["dataDir"], target.string());
  EXPECT_EQ(info["attachmentDir"], (target / "attachments").string());
  EXPECT_EQ(info["defaultDataDir"], data_.string());
  EXPECT_EQ(info["defaultAttachmentDir"], (data_ / "attachments").string());
  EXPECT_EQ(info["dataDirOverride"], target.string());
  EXPECT_TRUE(info["attachmentDirOverride"].is_null());
}

TEST_F(DataDirTest, Refusals) {
  fs::path taken = root_ / "taken";
  fs::create_directories(taken);
  std::ofstream(taken / "tarnwheel.db") << "x";
  struct Case {
    const char* name;
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {"same folder", data_.string(), "已是当前数据目录，无需迁移"},
      {"same folder spelled otherwise", (data_ / "sessions" / "..").string(), "已是当前数据目录，无需迁移"},
      {"empty", "", "目标目录不能为空"},
      {"inside the source", (data_ / "sub").string(),
       "目标目录不能位于当前目录之内: " + (data_ / "sub").string()},
      {"already a database", taken.string(), "目标目录已有 tarnwheel.db，请先清空或换一个位置"},
      {"under a file", (taken / "tarnwheel.db" / "x").string(),
       "无法创建目标目录 " + (taken / "tarnwheel.db" / "x").string() + ": Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(err("apply_data_dir_change", {{"newPath", c.path}}), c.want);
  }
  if (::geteuid() != 0) {
    fs::path ro_target = root_ / "ro2";
    fs::create_directories(ro_target);
    fs::permissions(ro_target, fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_EQ(err("apply_data_dir_change", {{"newPath", ro_target.string()}}).rfind("目标目录不可写: ", 0), 0u);
  }
  EXPECT_FALSE(fs::exists(taken / ".tarnwheel-write-probe"));
  EXPECT_FALSE(fs::exists(data_ / "sub"));
  EXPECT_FALSE(fs::exists(folders_.config / "tarnwheel-bootstrap.json")) << "bootstrap file untouched";
  EXPECT_NE(err("apply_data_dir_change", Json::object()).find("missing required key newPath"), std::string::npos);
}

TEST_F(DataDirTest, AttachmentMoves) {
  fs::path first = root_ / "att1";
  Json r = ok("apply_attachment_dir_change", {{"newPath", first.string()}});
  EXPECT_EQ(r["migratedBytes"], 0) << "no attachments folder yet";
  EXPECT_EQ(bootstrap::load_bootstrap_config(folders_).attachment_dir_override, first.string());
  std::ofstream(first / "pic.png") << "png!";
  fs::path second = root_ / "att2";
  r = ok("apply_attachment_dir_change", {{"newPath", second.string()}});
  EXPECT_EQ(r["migratedBytes"], 4);
  EXPECT_EQ(r["oldPath"], fs::canonical(first).string());
  EXPECT_EQ(read_all(second / "pic.png"), "png!");
  EXPECT_TRUE(fs::exists(first / "pic.png"));
  EXPECT_EQ(err("apply_attachment_dir_change", {{"newPath", second.string()}}), "已是当前附件目录，无需迁移");
  auto cfg = bootstrap::load_bootstrap_config(folders_);
  EXPECT_FALSE(cfg.data_dir_override.has_value());
  EXPECT_EQ(cfg.attachment_dir_override, fs::canonical(second).string());
}

// A new attachments folder was once made with the umask's mode, and a relative path landed
// under whatever folder the program ran in.
TEST_F(DataDirTest, NewFoldersArePrivateAndRelativePathsAreRefused) {
  const mode_t mask = ::umask(022);
  for (const char* cmd : {"apply_attachment_dir_change", "apply_data_dir_change"}) {
    SCOPED_TRACE(cmd);
    fs::path target = root_ / (std::string(cmd) + "-new");
    ok(cmd, {{"newPath", target.string()}});
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(err(cmd, {{"newPath", "rel-attach"}}), "目标目录必须是绝对路径: rel-attach");
    EXPECT_FALSE(fs::exists(fs::current_path() / "rel-attach"));
  }
  ::umask(mask);
}

TEST_F(DataDirTest, EmptyOverrideReadsAsDefault) {
  bootstrap::save_bootstrap_config({std::string(), std::nullopt}, folders_);
  Json info = ok("get_bootstrap_config", Json::object());
  EXPECT_EQ(info["dataDir"], data_.string());
  EXPECT_EQ(info["dataDirOverride"], "");
}

TEST(CopyDirTree, CountsFileBytesOnly) {
  std::string tmpl = tw_temp_template("tw_copy_XXXXXX");
  fs::path root = mkdtemp(tmpl.data());
  fs::create_directories(root / "src" / "a" / "b");
  EXPECT_EQ(copy_dir_tree(root / "src", root / "dst", {}), 0u);
  EXPECT_TRUE(fs::is_directory(root / "dst" / "a" / "b"));
  EXPECT_THROW(copy_dir_tree(root / "missing", root / "dst2", {}), fs::filesystem_error);
  fs::remove_all(root);
}

}  // namespace
}  // namespace tw::config_cmds::testing
