#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/config_files/config_files.h"

namespace tw::config_files {
namespace {

// Concurrent read-modify-write cycles on one file, under the lock, lose no change, also
// when the threads name the file by different spellings of its path.
TEST(FileEditLock, ConcurrentEditsKeepEveryChange) {
  auto dir = std::filesystem::temp_directory_path() / ("tw-edit-lock-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "sub");
  auto file = dir / "models.json";
  std::vector<std::filesystem::path> spellings = {file, dir / "sub" / ".." / "models.json", dir / "." / "models.json"};
  const int per_thread = 60;
  std::vector<std::thread> threads;
  for (size_t t = 0; t < spellings.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < per_thread; ++i) {
        with_file_edit_lock(spellings[t], [&] {
          auto j = read_json_file(spellings[t]);
          j["n"] = j.value("n", 0) + 1;
          j["t" + std::to_string(t)] = i;
          write_json_file(spellings[t], j);
        });
      }
    });
  }
  for (auto& th : threads) th.join();
  auto j = read_json_file(file);
  EXPECT_EQ(j["n"], per_thread * static_cast<int>(spellings.size()));
  std::filesystem::remove_all(dir);
}

// Writes the file the way another program would, bypassing our edit bookkeeping.
void outside_write(const std::filesystem::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
}

// The CLI rewrites the file between our read and our write: the edit starts over on the
// CLI's content, so both changes survive; the first pass writes nothing.
TEST(FileEditLock, OutsideRewriteDuringTheEditIsKept) {
  auto dir = std::filesystem::temp_directory_path() / ("tw-edit-race-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto file = dir / "settings.json";
  write_json_file(file, {{"ours", 0}});
  int runs = 0;
  with_file_edit_lock(file, [&] {
    auto j = read_json_file(file);
    if (++runs == 1) outside_write(file, R"({"ours":0,"theirs":1})");
    j["ours"] = j["ours"].get<int>() + 1;
    write_json_file(file, j);
  });
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(read_json_file(file), (nlohmann::json{{"ours", 1}, {"theirs", 1}}));

  // A file that keeps changing: the edit gives up with the message and never overwrote.
  runs = 0;
  try {
    with_file_edit_lock(file, [&] {
      auto j = read_json_file(file);
      outside_write(file, "{\"n\":" + std::to_string(++runs) + "}");
      j["ours"] = 99;
      write_json_file(file, j);
    });
    ADD_FAILURE() << "expected the edit to give up";
  } catch (const AppError& e) {
    EXPECT_NE(e.text().find("正被其他程序反复改写"), std::string::npos) << e.text();
  }
  EXPECT_EQ(runs, 8);
  EXPECT_EQ(read_json_file(file), (nlohmann::json{{"n", 8}}));

  // Two writes of one edit: the second expects our first, not the original.
  with_file_edit_lock(file, [&] {
    write_json_file(file, {{"step", 1}});
    write_json_file(file, {{"step", 2}});
  });
  EXPECT_EQ(read_json_file(file), (nlohmann::json{{"step", 2}}));

  // A missing file created empty (to set its mode) before the write is no outside change.
  auto fresh = dir / "fresh.json";
  runs = 0;
  with_file_edit_lock(fresh, [&] {
    ++runs;
    outside_write(fresh, "");
    write_json_file(fresh, {{"a", 1}});
  });
  EXPECT_EQ(runs, 1);
  std::filesystem::remove_all(dir);
}

TEST(FileEditLock, ExceptionReleasesTheLock) {
  auto file = std::filesystem::temp_directory_path() / "tw-edit-lock-x.json";
  EXPECT_THROW(with_file_edit_lock(file, [] { throw std::runtime_error("boom"); }), std::runtime_error);
  bool ran = false;
  with_file_edit_lock(file, [&] { ran = true; });
  EXPECT_TRUE(ran);
}

// Another program (as Claude Code does with ~/.claude.json) reads the file under its lock
// folder and writes what it read back later: an edit of ours meanwhile waits for the folder,
// so both changes are kept; and a folder left by a program that died is taken over.
TEST(LockFolder, AnEditWaitsForTheOtherProgramsLockAndTakesOverAStaleOne) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("tw-lock-folder-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path file = dir / "config.json";
  const fs::path lock = dir / "config.json.lock";
  write_json_file(file, {{"base", 1}});
  const std::string script =
      "mkdir '" + lock.string() +
      "' && python3 -c '"
      "import json,sys,time; p=sys.argv[1]; d=json.load(open(p)); time.sleep(0.4); "
      "d[\"theirs\"]=1; open(p,\"w\").write(json.dumps(d))' '" +
      file.string() + "' && rmdir '" + lock.string() + "'";
  std::thread other([&] { EXPECT_EQ(std::system(script.c_str()), 0); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!fs::exists(lock) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(fs::exists(lock));
  with_lock_folder(file, [&] {
    auto j = read_json_file(file);
    j["ours"] = 1;
    write_json_file(file, j);
  });
  other.join();
  EXPECT_EQ(read_json_file(file), (nlohmann::json{{"base", 1}, {"theirs", 1}, {"ours", 1}}));
  EXPECT_FALSE(fs::exists(lock));

  fs::create_directory(lock);
  fs::last_write_time(lock, fs::file_time_type::clock::now() - std::chrono::seconds(60));
  const auto started = std::chrono::steady_clock::now();
  bool ran = false;
  EXPECT_THROW(with_lock_folder(file,
                                [&] {
                                  ran = fs::exists(lock);
                                  throw std::runtime_error("boom");
                                }),
               std::runtime_error);
  EXPECT_TRUE(ran) << "the edit runs holding the folder";
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_FALSE(fs::exists(lock)) << "released after a failed edit too";
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tw::config_files
