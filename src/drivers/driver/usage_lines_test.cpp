#include "drivers/driver/usage_lines.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/core/core.h"
#include "support/testkit.h"

namespace tw::usage::detail {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// The lines as read the plain way: the whole file, checked, split at line feeds.
std::optional<std::vector<std::string>> plain_lines(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  if (!is_valid_utf8(text)) return std::nullopt;
  std::vector<std::string> out;
  for_each_line(text, [&](std::string_view line, size_t) { out.emplace_back(line); });
  return out;
}

std::optional<std::vector<std::string>> reader_lines(FileLines& reader, const fs::path& p) {
  std::vector<std::string> out;
  if (!reader.each_line(p, [&](std::string_view line) { out.emplace_back(line); })) {
    EXPECT_TRUE(out.empty()) << "lines were given from a file that was refused";
    return std::nullopt;
  }
  return out;
}

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Every file, read whole or in two passes, through a buffer reused from file to file, in
// blocks small enough that lines, line ends and characters fall across their edges.
TEST(UsageFileLines, GivesTheLinesOfAPlainReadingWhateverTheBlocks) {
  testkit::TempDir dir;
  const std::string bad = "\xC3\x28";  // a lead byte without its continuation
  const std::string cut = "\xE4\xB8";  // a character cut short at the end
  const std::vector<std::pair<const char*, std::string>> files = {
      {"empty", ""},
      {"one line, no line feed", "{\"type\":\"user\"}"},
      {"line feeds only", "\n\n\n"},
      {"crlf and a lone return", "{\"a\":1}\r\n\r\n{\"b\":\"x\ry\"}\r\nlast\r"},
      {"lines across every block edge",
       repeat("{\"timestamp\":\"2025-01-01T00:00:00Z\"}\n{}\n", 40)},
      {"characters across block edges", repeat("{\"text\":\"中文 😀 é\"}\n", 30)},
      {"a huge line between short ones", "{}\n{\"text\":\"" + repeat("中文abc", 5000) + "\"}\n{}"},
      {"a huge last line without a line feed", "{}\n" + repeat("x", 70000)},
      {"missing fields and non-JSON", "{\"type\":\n}\nnot json {\n{\"message\":{}}\n"},
      {"bad byte at the start", bad + "\n" + repeat("{}\n", 100)},
      {"bad byte far past the part read whole", repeat("{\"k\":\"v\"}\n", 500) + bad + "\n{}\n"},
      {"bad byte inside a huge line",
       "{}\n" + repeat("y", 40000) + bad + repeat("y", 40000) + "\n"},
      {"character cut short at the end", repeat("{}\n", 50) + cut},
  };
  // (bytes read whole, block): everything whole; tiny blocks with a small whole part, so
  // most files take the two passes; the program's own sizes.
  const std::vector<std::pair<size_t, size_t>> sizes = {
      {1u << 20, 7}, {64, 16}, {0, 5}, {100, 3}, {FileLines::kWhole, FileLines::kBlock}};
  for (auto [whole, block] : sizes) {
    FileLines reader(whole, block);
    for (const auto& [name, text] : files) {
      fs::path p = dir.path() / "session.jsonl";
      write(p, text);
      EXPECT_EQ(reader_lines(reader, p), plain_lines(p))
          << name << ", whole " << whole << ", block " << block;
    }
  }
}

TEST(UsageFileLines, RefusesWhatIsNotARegularFile) {
  testkit::TempDir dir;
  FileLines reader(64, 16);
  auto refused = [&](const fs::path& p) { return !reader.each_line(p, [](std::string_view) {}); };
  EXPECT_TRUE(refused(dir.path() / "missing.jsonl"));
  fs::create_directories(dir.path() / "folder.jsonl");
  EXPECT_TRUE(refused(dir.path() / "folder.jsonl"));
  ASSERT_EQ(::mkfifo((dir.path() / "fifo.jsonl").c_str(), 0600), 0);
  EXPECT_TRUE(refused(dir.path() / "fifo.jsonl"));
  // A refused file leaves nothing behind for the next one.
  write(dir.path() / "ok.jsonl", "{}\n{\"a\":1}");
  std::vector<std::string> got;
  EXPECT_TRUE(
      reader.each_line(dir.path() / "ok.jsonl", [&](std::string_view l) { got.emplace_back(l); }));
  EXPECT_EQ(got, (std::vector<std::string>{"{}", "{\"a\":1}"}));
}

}  // namespace
}  // namespace tw::usage::detail
