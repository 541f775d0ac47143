// What the allowed folders and files hold: one descriptor per distinct entry, a bounded
// number of them, and the newest ones kept.
#include "shell/asset_dirs.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

namespace tw::shell {
namespace {

namespace fs = std::filesystem;

size_t open_descriptors() {
  size_t n = 0;
  for (auto it = fs::directory_iterator("/proc/self/fd"); it != fs::directory_iterator(); ++it) ++n;
  return n;
}

class AssetDirsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = tw_temp_template("tw-assetdirs-XXXXXX");
    root_ = fs::canonical(mkdtemp(tmpl.data()));
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path file(int i) {
    fs::path p = root_ / ("img" + std::to_string(i) + ".png");
    if (!fs::exists(p)) std::ofstream(p) << "png";
    return p;
  }
  fs::path folder(int i) {
    fs::path p = root_ / ("dir" + std::to_string(i));
    fs::create_directories(p);
    if (!fs::exists(p / "a.txt")) std::ofstream(p / "a.txt") << "a";
    return p;
  }
  fs::path root_;
};

// Image previews once kept a descriptor each, for ever: after about a thousand the
// process could open nothing more.
TEST_F(AssetDirsTest, RepeatedAndManyAllowancesKeepFewDescriptors) {
  AssetDirs dirs;
  const size_t before = open_descriptors();
  for (int i = 0; i < 3000; ++i) ASSERT_TRUE(dirs.allow_file(file(0)));
  for (int i = 0; i < 3000; ++i) ASSERT_TRUE(dirs.allow(folder(0)));
  EXPECT_LE(open_descriptors(), before + 2);
  EXPECT_TRUE(dirs.open((root_ / "img0.png").string()));
  EXPECT_TRUE(dirs.open((root_ / "dir0/a.txt").string()));

  const int many = static_cast<int>(AssetDirs::kMaxEntries) * 4;
  for (int i = 1; i <= many; ++i) ASSERT_TRUE(dirs.allow_file(file(i)));
  for (int i = 1; i <= many; ++i) ASSERT_TRUE(dirs.allow(folder(i)));
  EXPECT_LE(open_descriptors(), before + 2 * AssetDirs::kMaxEntries);
  // The newest stay served; the oldest were released.
  EXPECT_TRUE(dirs.open(file(many).string()));
  EXPECT_TRUE(dirs.open((folder(many) / "a.txt").string()));
  EXPECT_FALSE(dirs.open(file(1).string()));
  EXPECT_FALSE(dirs.open((folder(1) / "a.txt").string()));
  // Allowing an old one again brings it back.
  ASSERT_TRUE(dirs.allow_file(file(1)));
  EXPECT_TRUE(dirs.open(file(1).string()));
}

}  // namespace
}  // namespace tw::shell
