#include <gtest/gtest.h>

#include "base/core/core.h"
#include "session/files.h"
#include "session/segments.h"
#include "session/sidecar.h"
#include "session/test_util.h"

namespace tw::session {
namespace {

using testing::list_dir;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

std::string line(uint32_t v, uint32_t ordinal, const std::string& segments = "[]") {
  return "{\"v\":" + std::to_string(v) + ",\"ordinal\":" + std::to_string(ordinal) + ",\"ts_ms\":1,\"segments\":" +
         segments + "}";
}

const Clock kClock = [] { return int64_t{1700000000000}; };

TEST(Sidecar, EntryLineIsExact) {
  SidecarEntry e{1, 2, 1700000000123, {seg::Cmd{"review"}, seg::Text{"x"}}};
  EXPECT_EQ(serialize_sidecar_entry(e),
            R"({"v":1,"ordinal":2,"ts_ms":1700000000123,"segments":[{"kind":"cmd","name":"review"},{"kind":"text","text":"x"}]})");
  EXPECT_EQ(parse_sidecar_entry(serialize_sidecar_entry(e)), e);
}

TEST(Sidecar, ParseRules) {
  struct Case {
    std::string name;
    std::string line;
    bool ok;
  };
  std::vector<Case> cases = {
      {"keys in any order, unknown skipped", R"({"segments":[],"x":{"y":1},"ts_ms":-5,"ordinal":0,"v":1})", true},
      {"array form", R"([1,0,5,[["text","a"]]])", true},
      {"kind last and extra key", R"({"v":1,"ordinal":0,"ts_ms":0,"segments":[{"text":"a","z":1,"kind":"text"}]})", true},
      {"array of wrong length", R"([1,0,5])", false},
      {"missing field", R"({"v":1,"ordinal":0,"segments":[]})", false},
      {"repeated key", R"({"v":1,"v":1,"ordinal":0,"ts_ms":0,"segments":[]})", false},
      {"negative ordinal", R"({"v":1,"ordinal":-1,"ts_ms":0,"segments":[]})", false},
      {"ordinal past u32", R"({"v":1,"ordinal":4294967296,"ts_ms":0,"segments":[]})", false},
      {"fraction", R"({"v":1.0,"ordinal":0,"ts_ms":0,"segments":[]})", false},
      {"unknown segment kind", R"({"v":1,"ordinal":0,"ts_ms":0,"segments":[{"kind":"video"}]})", false},
      {"camel-case segment keys", R"({"v":1,"ordinal":0,"ts_ms":0,"segments":[{"kind":"image","mime":"m","dataBase64":"d"}]})", false},
      {"trailing text", line(1, 0) + " x", false},
      {"trailing white space", line(1, 0) + "  ", true},
      {"repeated kind", R"({"v":1,"ordinal":0,"ts_ms":0,"segments":[{"kind":"text","kind":"text","text":""}]})", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_sidecar_entry(c.line).has_value(), c.ok);
  }
}

TEST(Sidecar, AppendCreatesFolderAndStartsOnAFreshLine) {
  TempDir tmp;
  fs::path p = tmp.path() / "a" / "b" / "s.segments.jsonl";
  append_sidecar(p, SidecarEntry{1, 0, 5, {}});
  EXPECT_EQ(read_file(p), line(1, 0).replace(line(1, 0).find("\"ts_ms\":1"), 9, "\"ts_ms\":5") + "\n");
  // A partial line left by a failed write does not swallow the next entry.
  write_file(p, "{\"v\":1,\"ordi");
  append_sidecar(p, SidecarEntry{1, 3, 1, {seg::Text{"t"}}});
  auto map = parse_sidecar_segments(read_file(p));
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map[3], std::vector<Segment>{seg::Text{"t"}});
}

TEST(Sidecar, ReadingTakesVersionOneAndTheLaterLine) {
  std::string text = line(1, 0, R"([{"kind":"text","text":"old"}])") + "\r\n\n   \n" +
                     line(2, 1, R"([{"kind":"text","text":"v2"}])") + "\nnot json\n" +
                     line(1, 0, R"([{"kind":"text","text":"new"}])");
  auto map = parse_sidecar_segments(text);
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map[0], std::vector<Segment>{seg::Text{"new"}});
  EXPECT_TRUE(parse_sidecar_segments(std::nullopt).empty());
}

TEST(Sidecar, TruncateKeepsLinesBelowTheBoundByteForByte) {
  TempDir tmp;
  fs::path p = tmp.path() / "s.segments.jsonl";
  std::string l0 = R"({ "v":1, "ordinal":0, "ts_ms":1, "segments":[], "extra":true })";
  write_file(p, l0 + "\r\n" + line(2, 1) + "\nbroken\n\n" + line(1, 2) + "\n" + line(1, 3) + "\n" + line(1, 4));
  ::chmod(p.c_str(), 0640);
  truncate_sidecar_from_ordinal(p, 3, kClock);
  EXPECT_EQ(read_file(p), l0 + "\n" + line(2, 1) + "\n" + line(1, 2) + "\n");
  EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms(0640));
  EXPECT_EQ(list_dir(tmp.path()), std::vector<std::string>{"s.segments.jsonl"});
}

TEST(Sidecar, TruncateEdges) {
  TempDir tmp;
  fs::path p = tmp.path() / "s.segments.jsonl";
  truncate_sidecar_from_ordinal(p, 0, kClock);  // missing: success, nothing made
  EXPECT_TRUE(list_dir(tmp.path()).empty());

  write_file(p, line(1, 0) + "\n" + line(1, 4294967295u) + "\n");
  truncate_sidecar_from_ordinal(p, 4294967295u, kClock);
  EXPECT_EQ(read_file(p), line(1, 0) + "\n");

  // Nothing stays: the file is moved aside, not deleted.
  truncate_sidecar_from_ordinal(p, 0, kClock);
  EXPECT_EQ(list_dir(tmp.path()), std::vector<std::string>{"s.segments.jsonl.bak.1700000000000"});

  write_file(p, line(1, 0) + "\n\xff\xfe\n");
  EXPECT_THROW(truncate_sidecar_from_ordinal(p, 1, kClock), AppError);
  EXPECT_EQ(read_file(p), line(1, 0) + "\n\xff\xfe\n");
}

TEST(Sidecar, DeleteMovesAside) {
  TempDir tmp;
  fs::path p = tmp.path() / "s.segments.jsonl";
  delete_sidecar(p, kClock);  // missing: silent
  write_file(p, line(1, 0) + "\n");
  delete_sidecar(p, kClock);
  EXPECT_EQ(list_dir(tmp.path()), std::vector<std::string>{"s.segments.jsonl.bak.1700000000000"});
}

}  // namespace
}  // namespace tw::session
