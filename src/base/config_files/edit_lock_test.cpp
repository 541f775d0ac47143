#include <gtest/gtest.h>

#include <thread>
#include <vector>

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

TEST(FileEditLock, ExceptionReleasesTheLock) {
  auto file = std::filesystem::temp_directory_path() / "tw-edit-lock-x.json";
  EXPECT_THROW(with_file_edit_lock(file, [] { throw std::runtime_error("boom"); }), std::runtime_error);
  bool ran = false;
  with_file_edit_lock(file, [&] { ran = true; });
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace tw::config_files
