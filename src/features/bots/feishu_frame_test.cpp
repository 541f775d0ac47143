#include <gtest/gtest.h>

#include "features/bots/feishu_frame.h"
#include "platform/process.h"

namespace tw::bots {
namespace {

std::string hex(std::string_view b) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : b) {
    if (!out.empty()) out += ' ';
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s += static_cast<char>(x);
  return s;
}

// protoc over the hand-written description of the frame: --encode text to bytes,
// --decode bytes to text.
std::string protoc(const std::string& mode, const std::string& message, std::string_view input) {
  platform::SpawnOptions o;
  o.program = "protoc";
  const std::string dir = std::string(TW_SOURCE_DIR) + "/src/features/bots/testdata";
  o.args = {"--proto_path=" + dir, mode + "=twtest." + message, dir + "/feishu_frame.proto"};
  o.in = platform::Stdio::kPipe;
  o.die_with_parent = false;
  auto r = platform::run_to_completion(std::move(o), std::chrono::seconds(30), input);
  EXPECT_TRUE(r.status.success()) << r.err;
  return r.out;
}

TEST(FeishuFrame, EncodesTheDocumentedBytes) {
  EXPECT_EQ(hex(encode_feishu_frame(feishu_ping_frame(7))), "18 07 20 00 2A 0C 0A 04 74 79 70 65 12 04 70 69 6E 67");
  EXPECT_EQ(hex(encode_feishu_frame(FeishuFrame{})), "20 00");
  FeishuFrame negative;
  negative.service = -1;
  EXPECT_EQ(hex(encode_feishu_frame(negative)), "18 FF FF FF FF FF FF FF FF FF 01 20 00");
  FeishuFrame empty_header;
  empty_header.headers = {{"", ""}};
  EXPECT_EQ(hex(encode_feishu_frame(empty_header)), "20 00 2A 04 0A 00 12 00");
}

TEST(FeishuFrame, DecodesOrDropsEveryShape) {
  FeishuFrame with_bit63;
  with_bit63.seq_id = uint64_t{1} << 63;
  struct Case {
    const char* name;
    std::string in;
    std::optional<FeishuFrame> expect;
  };
  const Case cases[] = {
      {"empty input", "", FeishuFrame{}},
      {"key without its varint", bytes({0x08}), std::nullopt},
      {"ten-byte varint ending in 01", bytes({0x08, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}),
       with_bit63},
      {"ten-byte varint ending in 81", bytes({0x08, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x81}),
       std::nullopt},
      {"eleven-byte varint", bytes({0x08, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}),
       std::nullopt},
      {"length past the end", bytes({0x42, 0x05, 'a', 'b'}), std::nullopt},
      {"overlong length", bytes({0x42, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 'a'}), std::nullopt},
      {"header length past its message", bytes({0x2A, 0x03, 0x0A, 0x05, 'k'}), std::nullopt},
      {"wire type 3", bytes({0x0B}), std::nullopt},
      {"wire type 4", bytes({0x0C}), std::nullopt},
      {"wire type 6", bytes({0x0E, 0x00}), std::nullopt},
      {"wire type 7", bytes({0x0F, 0x00}), std::nullopt},
      {"fixed64 cut short", bytes({0x51, 1, 2, 3}), std::nullopt},
      {"header with a value only", bytes({0x2A, 0x03, 0x12, 0x01, 'v'}),
       FeishuFrame{0, 0, 0, {{"", "v"}}, "", ""}},
      {"known field of another wire type is skipped", bytes({0x1D, 1, 2, 3, 4, 0x20, 0x05}),
       FeishuFrame{0, 0, 5, {}, "", ""}},
      {"later occurrence replaces", bytes({0x20, 0x01, 0x42, 0x01, 'a', 0x20, 0x02, 0x42, 0x01, 'b'}),
       FeishuFrame{0, 0, 2, {}, "", "b"}},
      {"invalid UTF-8 in a header", bytes({0x2A, 0x05, 0x0A, 0x01, 0xFF, 0x12, 0x00}),
       FeishuFrame{0, 0, 0, {{"\xEF\xBF\xBD", ""}}, "", ""}},
      {"method takes the low 32 bits", bytes({0x20, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}),
       FeishuFrame{0, 0, -1, {}, "", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_feishu_frame(c.in), c.expect);
  }
}

TEST(FeishuFrame, AgreesWithProtocBothWays) {
  struct Case {
    const char* name;
    std::string text;  // protoc's text form
    FeishuFrame frame;
  };
  const std::string binary = std::string("{\"a\":1}\0\xff", 9);
  const Case cases[] = {
      {"ping", "service: 7 method: 0 headers { key: \"type\" value: \"ping\" }", feishu_ping_frame(7)},
      {"data frame",
       "seq_id: 18446744073709551615 service: 2147483647 method: 1 "
       "headers { key: \"type\" value: \"event\" } headers { key: \"message_id\" value: \"m-1\" } "
       "headers { key: \"\" value: \"\" } payload_type: \"json\" payload: \"{\\\"a\\\":1}\\000\\377\"",
       FeishuFrame{UINT64_MAX, INT32_MAX, 1, {{"type", "event"}, {"message_id", "m-1"}, {"", ""}}, "json", binary}},
      {"negative numbers", "service: -2147483648 method: -5", FeishuFrame{0, INT32_MIN, -5, {}, "", ""}},
      {"unicode header", "method: 0 headers { key: \"名\" value: \"值\" }", FeishuFrame{0, 0, 0, {{"名", "值"}}, "", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string theirs = protoc("--encode", "Frame", c.text);
    EXPECT_EQ(hex(encode_feishu_frame(c.frame)), hex(theirs));
    EXPECT_EQ(decode_feishu_frame(theirs), c.frame);
    // And back: protoc reads our bytes as the same message.
    EXPECT_EQ(protoc("--encode", "Frame", protoc("--decode", "Frame", encode_feishu_frame(c.frame))), theirs);
  }

  // Fields of every skippable wire type, as another encoder writes them, are passed over.
  const std::string extras = protoc(
      "--encode", "FrameWithExtras",
      "seq_id: 3 log_id: \"l\" service: 9 method: 1 headers { key: \"sum\" value: \"2\" } payload_encoding: \"gzip\" "
      "payload_type: \"t\" payload: \"p\" log_id_new: \"n\" stamp: 77 flags: 5 delta: -3");
  EXPECT_EQ(decode_feishu_frame(extras), (FeishuFrame{3, 9, 1, {{"sum", "2"}}, "t", "p"}));
}

TEST(FeishuFrame, PongAckAndFragments) {
  FeishuFrame got{42, 11, 1, {{"type", "ping"}, {"BIZ_RT", "7"}, {"message_id", "m"}}, "pt", "data"};
  EXPECT_EQ(feishu_pong_frame(got), (FeishuFrame{42, 0, 1, {{"type", "pong"}}, "", ""}));
  EXPECT_EQ(feishu_ack_payload(got), (FeishuFrame{42, 11, 1, {{"type", "ping"}, {"message_id", "m"}, {"biz_rt", "0"}},
                                                  "pt", R"({"code":200,"headers":null,"data":null})"}));
  EXPECT_EQ(feishu_ack_payload(got).payload.size(), 39u);

  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    FragmentInfo expect;
  };
  const Case cases[] = {
      {"no headers", {}, {"", 1, 0}},
      {"names in capitals, plus sign", {{"SUM", "3"}, {"Seq", "+2"}, {"Message_ID", "m1"}}, {"m1", 3, 2}},
      {"first header wins", {{"sum", "4"}, {"sum", "9"}, {"message_id", "a"}, {"message_id", "b"}}, {"a", 4, 0}},
      {"sum 0", {{"sum", "0"}}, {"", 1, 0}},
      {"seq -1", {{"seq", "-1"}}, {"", 1, 0}},
      {"sum 2^32", {{"sum", "4294967296"}}, {"", 1, 0}},
      {"largest 32-bit", {{"sum", "4294967295"}, {"seq", "4294967295"}}, {"", 4294967295u, 4294967295u}},
      {"blank inside", {{"sum", " 2"}}, {"", 1, 0}},
      {"lone plus", {{"seq", "+"}}, {"", 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FeishuFrame f;
    f.headers = c.headers;
    EXPECT_EQ(feishu_fragment_info(f), c.expect);
  }
}

}  // namespace
}  // namespace tw::bots
