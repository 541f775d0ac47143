#include "base/core/line_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <vector>

#include "base/core/core.h"

namespace tw {
namespace {

namespace fs = std::filesystem;

class LineFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = tw_temp_template("tw-line-file-XXXXXX");
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary) << text;
    return dir_ / name;
  }
  fs::path dir_;
};

std::vector<std::string> split_pieces(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    out.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) return out;
    start = nl + 1;
  }
}

// Pieces, lines and offsets as the whole-text readers give them, for texts around every
// edge: empty lines, a final feed or none, CR LF, and lines longer than one read block.
TEST_F(LineFileTest, ReadsWhatTheWholeTextReadersRead) {
  const std::string big(700 * 1024, 'x');
  const std::vector<std::string> texts = {
      "",        "a",          "a\n",          "a\n\n",          "\n",           "\n\n",
      "a\r\nb",  "a\r\nb\r\n", "\r",           "a\n\nb",         "a\n\n\nb\n\n", big,
      big + "\n" + big + "\r\n\n" + big,       "é\n中文\n" + big, std::string(1, '\0') + "\nz",
  };
  int n = 0;
  for (const auto& text : texts) {
    SCOPED_TRACE("text " + std::to_string(n));
    fs::path p = write("t" + std::to_string(n++), text);
    std::error_code ec;
    auto file = LineFile::open(p, ec);
    ASSERT_TRUE(file) << ec.message();
    std::vector<std::string> pieces;
    std::vector<uint64_t> piece_offsets;
    std::string_view piece;
    while (file->next(piece)) {
      pieces.emplace_back(piece);
      piece_offsets.push_back(file->offset());
    }
    EXPECT_FALSE(file->error());
    EXPECT_EQ(pieces, split_pieces(text));
    for (size_t i = 0; i < pieces.size(); ++i) {
      EXPECT_EQ(text.substr(piece_offsets[i], pieces[i].size()), pieces[i]);
      EXPECT_EQ(file->read_at(piece_offsets[i], pieces[i].size()), pieces[i]);
    }

    std::vector<std::pair<std::string, uint64_t>> want, got;
    for_each_line(text, [&](std::string_view line, size_t at) { want.emplace_back(line, at); });
    file->rewind();
    EXPECT_TRUE(for_each_file_line(*file, [&](std::string_view line, uint64_t at) { got.emplace_back(line, at); }));
    EXPECT_EQ(got, want);
  }
}

TEST_F(LineFileTest, StopsWhenAskedAndRefusesLinksAndSpecialFiles) {
  fs::path p = write("lines", "one\ntwo\nthree\n");
  std::error_code ec;
  auto file = LineFile::open(p, ec, /*regular_only=*/true);
  ASSERT_TRUE(file);
  std::vector<std::string> seen;
  EXPECT_TRUE(for_each_file_line(*file, [&](std::string_view line, uint64_t) {
    seen.emplace_back(line);
    return line != "two";
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "two"}));
  EXPECT_FALSE(file->read_at(10, 100)) << "past the end";

  fs::create_symlink(p, dir_ / "link");
  ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir_ / "folder");
  for (const char* name : {"link", "fifo", "folder"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(LineFile::open(dir_ / name, ec, true));
    EXPECT_TRUE(ec);
  }
  EXPECT_TRUE(LineFile::open(dir_ / "link", ec)) << "links are followed unless refused";
  EXPECT_FALSE(LineFile::open(dir_ / "missing", ec));
  EXPECT_EQ(ec.value(), ENOENT);
}

}  // namespace
}  // namespace tw
