#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "session/display_event.h"
#include "session/history_entry.h"
#include "session/nested_records.h"
#include "session/segments.h"

namespace tw::session {
namespace {

std::string read_error(const std::function<void()>& f) {
  try {
    f();
  } catch (const ReadError& e) {
    std::string m = e.what();
    return m.substr(0, m.find(" at line "));
  }
  return "<no error>";
}

TEST(DisplaySegmentReader, ErrorTexts) {
  struct Case {
    std::string name;
    std::string text;
    std::string error;
  };
  std::vector<Case> cases = {
      {"two kind members", R"({"kind":"text","kind":"text","text":"a"})", "duplicate field `kind`"},
      {"no kind", R"({"text":"a"})", "missing field `kind`"},
      {"empty array", R"([])", "missing field `kind`"},
      {"capital tag", R"({"kind":"Text","text":"a"})",
       "unknown variant `Text`, expected one of `text`, `file`, `cmd`, `image`, `audio`, `web_element`"},
      {"image without data", R"({"kind":"image","mime":"image/png"})", "missing field `dataBase64`"},
      {"audio missing name and bytes", R"({"kind":"audio","absPath":"/a","durationMs":1,"transcript":""})",
       "missing field `name`"},
      {"negative duration", R"({"kind":"audio","absPath":"","name":"","durationMs":-1,"bytes":0,"transcript":""})",
       "invalid value: integer `-1`, expected u64"},
      {"fraction duration", R"({"kind":"audio","absPath":"","name":"","durationMs":1.5,"bytes":0,"transcript":""})",
       "invalid type: floating point `1.5`, expected u64"},
      {"exponent duration", R"({"kind":"audio","absPath":"","name":"","durationMs":1e3,"bytes":0,"transcript":""})",
       "invalid type: floating point `1000.0`, expected u64"},
      {"duration past u64", R"({"kind":"audio","absPath":"","name":"","durationMs":18446744073709551616,"bytes":0,"transcript":""})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {"duration as string", R"({"kind":"audio","absPath":"","name":"","durationMs":"5","bytes":0,"transcript":""})",
       "invalid type: string \"5\", expected u64"},
      {"text not a string", R"({"kind":"text","text":5})", "invalid type: integer `5`, expected a string"},
      {"scalar", R"("text")", "invalid type: string \"text\", expected internally tagged enum DisplaySegment"},
      {"array too short", R"(["image","image/png"])",
       "invalid length 1, expected struct variant DisplaySegment::Image with 2 elements"},
      {"array too long", R"(["image","a","b","c"])", "invalid length 3, expected 2 elements in sequence"},
      {"numeric tag from text", R"({"kind":0,"text":"a"})", "invalid type: integer `0`, expected variant identifier"},
      {"repeated field", R"({"kind":"text","text":"a","text":"b"})", "duplicate field `text`"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_error([&] { deserialize_display_segment_text(c.text); }), c.error);
  }
}

TEST(DisplaySegmentReader, AcceptedForms) {
  EXPECT_EQ(deserialize_display_segment_text(R"({"text":"a","kind":"text"})"), Segment(seg::Text{"a"}));
  EXPECT_EQ(deserialize_display_segment_text(R"({"kind":"text","text":"a","extra":{"x":[1]}})"), Segment(seg::Text{"a"}));
  EXPECT_EQ(deserialize_display_segment_text(R"(["image","image/png","QQ=="])"), Segment(seg::Image{"image/png", "QQ=="}));
  EXPECT_EQ(deserialize_display_segment_text(
                R"({"kind":"audio","absPath":"","name":"","durationMs":18446744073709551615,"bytes":0,"transcript":""})"),
            Segment(seg::Audio{"", "", UINT64_MAX, 0, ""}));
  EXPECT_EQ(deserialize_display_segment_text(R"({"kind":"web_element","url":"u","title":"","tag":"a","text":"","block":""})"),
            Segment(seg::WebElement{"u", "", "a", "", ""}));
  EXPECT_TRUE(deserialize_display_segments_text("[]").empty());
  EXPECT_TRUE(deserialize_message_parts(Json::array()).empty());
  EXPECT_EQ(read_error([] { deserialize_display_segments(Json::object()); }),
            "invalid type: map, expected a sequence");
}

TEST(DisplaySegmentReader, TagPositionOnlyFromBufferedContent) {
  Json by_index = {{"kind", 0}, {"text", "a"}};
  EXPECT_EQ(deserialize_display_segment(by_index, TagSource::kBuffered), Segment(seg::Text{"a"}));
  EXPECT_EQ(read_error([&] { deserialize_display_segment(by_index, TagSource::kValue); }),
            "invalid type: integer `0`, expected variant identifier");
  EXPECT_EQ(read_error([&] { deserialize_display_segment(Json{{"kind", 6}}, TagSource::kBuffered); }),
            "invalid value: integer `6`, expected variant index 0 <= i < 6");
  EXPECT_EQ(read_error([&] { deserialize_message_part(Json{{"kind", 2}}, TagSource::kBuffered); }),
            "invalid value: integer `2`, expected variant index 0 <= i < 2");
  EXPECT_EQ(deserialize_message_part(Json{{"kind", 1}, {"mime", "m"}, {"dataBase64", "d"}}, TagSource::kBuffered),
            MessagePart(seg::Image{"m", "d"}));
  EXPECT_EQ(read_error([&] { deserialize_display_segment(Json{{"kind", true}}, TagSource::kBuffered); }),
            "invalid type: boolean `true`, expected variant identifier");
}

TEST(MessagePartReader, OnlyTextAndImage) {
  EXPECT_EQ(deserialize_message_part_text(R"({"kind":"image","mime":"m","dataBase64":"d"})"), MessagePart(seg::Image{"m", "d"}));
  EXPECT_EQ(read_error([] { deserialize_message_part_text(R"({"kind":"cmd","name":"x"})"); }),
            "unknown variant `cmd`, expected `text` or `image`");
}

TEST(Segments, WriteThenReadGivesTheSameValue) {
  std::vector<Segment> all = {seg::Text{"a\n\"b\""}, seg::File{"/p/x.TXT", "x.TXT", "txt"}, seg::Cmd{"review"},
                              seg::Image{"image/png", "AAAA"}, seg::Audio{"/r.wav", "r.wav", 12, 34, "hi"},
                              seg::WebElement{"u", "t", "div", "x", "URL: u"}};
  EXPECT_EQ(deserialize_display_segments_text(serialize_display_segments(all)), all);
  EXPECT_EQ(deserialize_display_segments(display_segments_to_value(all)), all);
  EXPECT_EQ(serialize_display_segment(all[4]),
            R"({"kind":"audio","absPath":"/r.wav","name":"r.wav","durationMs":12,"bytes":34,"transcript":"hi"})");
  EXPECT_EQ(serialize_user_segment_wire(all[4]),
            R"({"kind":"audio","abs_path":"/r.wav","name":"r.wav","duration_ms":12,"bytes":34,"transcript":"hi"})");
  std::vector<MessagePart> parts = {seg::Text{"t"}, seg::Image{"m", "d"}};
  EXPECT_EQ(deserialize_message_parts_text(serialize_message_parts(parts)), parts);
}

TEST(Composer, PartsSummaryAndLabel) {
  std::vector<Segment> mixed = {seg::Text{"look at "}, seg::File{"/w/a.c", "a.c", "c"}, seg::Text{"please"},
                                seg::Image{"image/png", "QQ=="}};
  std::vector<MessagePart> want = {seg::Text{"look at @/w/a.c please"}, seg::Image{"image/png", "QQ=="}};
  EXPECT_EQ(message_parts_from_segments(mixed), want);
  EXPECT_EQ(segments_summary_text(mixed), "look at @/w/a.cplease[图片]");

  std::vector<Segment> elements = {seg::WebElement{"http://x", "", "a", "t", "URL: http://x"},
                                   seg::WebElement{"http://y", "Y", "b", "t", "URL: http://y"}};
  auto parts = message_parts_from_segments(elements);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(std::get<seg::Text>(parts[0]).text,
            "# Web page elements:\n## Element 1\nURL: http://x\n\n## Element 2\nURL: http://y");
  EXPECT_EQ(segments_short_label(elements), "[http://x][Y]");
  EXPECT_TRUE(message_parts_from_segments({seg::Image{"m", "d"}}).size() == 1);
  EXPECT_EQ(segments_short_label({seg::Cmd{"review"}, seg::Text{" src"}, seg::Audio{"", "", 0, 0, "spoken"}}),
            "/review src");
}

}  // namespace
}  // namespace tw::session
