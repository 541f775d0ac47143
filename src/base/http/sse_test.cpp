#include <gtest/gtest.h>

#include <vector>

#include "base/http/http.h"

namespace tw::http {
namespace {

std::vector<std::string> feed_all(SseLineReader& r, const std::vector<std::string>& chunks) {
  std::vector<std::string> out;
  for (const auto& c : chunks) r.feed(c, [&](std::string_view line) { out.emplace_back(line); });
  return out;
}

TEST(SseLineReader, SplitsAndJoinsAcrossChunks) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
    size_t pending;
  } cases[] = {
      {"one chunk", {"data: a\n\ndata: b\n"}, {"data: a", "", "data: b"}, 0},
      {"crlf", {"data: a\r\n"}, {"data: a"}, 0},
      {"split line", {"da", "ta: ", "x\n"}, {"data: x"}, 0},
      {"tail waits", {"data: 1\ndata: 2"}, {"data: 1"}, 7},
      {"split chinese", {"data: \xE4\xB8", "\xAD\xE6\x96\x87\n"}, {"data: 中文"}, 0},
      {"bad bytes replaced", {"data: \xFF!\n"}, {"data: \xEF\xBF\xBD!"}, 0},
      {"truncated char at line end", {"x\xE4\xB8\n"}, {"x\xEF\xBF\xBD"}, 0},
      {"empty chunks", {"", "a", "", "\n"}, {"a"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SseLineReader r;
    EXPECT_EQ(feed_all(r, c.chunks), c.lines);
    EXPECT_EQ(r.pending(), c.pending);
  }
}

TEST(SseLineReader, DropsLinesOverTheCapAndCarriesOn) {
  SseLineReader r(8);
  std::vector<std::string> got =
      feed_all(r, {"data: ok\n", "0123456", "789abc", "def\nnext\n", "123456789\nlast\n"});
  EXPECT_EQ(got, (std::vector<std::string>{"data: ok", "next", "last"}));
  EXPECT_EQ(r.dropped_lines(), 2u);
}

TEST(SseLineReader, SixteenMebibyteCapByDefault) {
  SseLineReader r;
  std::string big(SseLineReader::kDefaultMaxLine + 1, 'x');
  std::vector<std::string> got = feed_all(r, {"data: small\n", big, "\n", "data: after\n"});
  EXPECT_EQ(got, (std::vector<std::string>{"data: small", "data: after"}));
  EXPECT_EQ(r.dropped_lines(), 1u);
  EXPECT_EQ(r.pending(), 0u);
  std::string exact(SseLineReader::kDefaultMaxLine, 'y');
  got = feed_all(r, {exact.substr(0, 100), exact.substr(100) + "\n"});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].size(), SseLineReader::kDefaultMaxLine);
}

}  // namespace
}  // namespace tw::http
