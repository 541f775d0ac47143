#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "features/bots/feishu_frame.h"
#include "features/bots/feishu_frame_handling.h"
#include "store/connection.h"

namespace tw::bots {
namespace {

using Json = nlohmann::json;

std::string event_payload(const std::string& id, const std::string& text) {
  return Json{{"header", {{"event_type", "im.message.receive_v1"}, {"event_id", id}}},
              {"event",
               {{"sender", {{"sender_id", {{"open_id", "ou_user"}}}}},
                {"message", {{"chat_id", "oc_1"}, {"chat_type", "p2p"}, {"content", Json{{"text", text}}.dump()}}}}}}
      .dump();
}

std::string data_frame(uint64_t seq_id, std::string payload, std::vector<std::pair<std::string, std::string>> headers) {
  FeishuFrame f{seq_id, 3, 1, std::move(headers), "", std::move(payload)};
  return encode_feishu_frame(f);
}

// A connection's side of the frame handling, with what it sent and handed on.
struct Conn {
  FragmentBuffer buf;
  RecentEventIds seen{512};
  std::vector<FeishuFrame> sent;
  std::vector<std::string> delivered;
  bool send_ok = true;
  uint64_t tick = 0;
  BotSink sink = std::make_shared<const std::function<void(InboundChatMessage)>>(
      [this](InboundChatMessage m) { delivered.push_back(m.text); });
  bool feed(const std::string& bytes) {
    return handle_feishu_frame(
        bytes,
        [this](std::string b) {
          sent.push_back(*decode_feishu_frame(b));
          return send_ok;
        },
        buf, tick, "ou_bot", seen, sink);
  }
  std::vector<std::string> sent_types() const {
    std::vector<std::string> out;
    for (const auto& f : sent) out.push_back(feishu_header(f, "type").value_or("") + "/" + std::to_string(f.seq_id));
    return out;
  }
};

TEST(FeishuFrameHandling, PingsDataFragmentsAndRepeats) {
  Conn c;
  EXPECT_TRUE(c.feed(encode_feishu_frame(FeishuFrame{9, 3, 0, {{"type", "ping"}}, "", ""})));
  EXPECT_TRUE(c.feed("\x0b"));  // undecodable: dropped, nothing sent
  EXPECT_TRUE(c.feed(data_frame(10, event_payload("e1", "hi"), {{"type", "pong"}})));  // data all the same
  EXPECT_EQ(c.sent_types(), (std::vector<std::string>{"pong/9", "pong/10"}));
  EXPECT_EQ(c.sent[1].payload, R"({"code":200,"headers":null,"data":null})");
  EXPECT_EQ(c.delivered, std::vector<std::string>{"hi"});

  // Three parts in any order: one acknowledgement, for the last, and one message.
  const std::string whole = event_payload("e2", "拼起来");
  const std::string p0 = whole.substr(0, 10), p1 = whole.substr(10, 20), p2 = whole.substr(30);
  c.sent.clear();
  auto part = [&](uint64_t id, const std::string& bytes, const char* seq) {
    return data_frame(id, bytes, {{"message_id", "m2"}, {"sum", "3"}, {"seq", seq}});
  };
  EXPECT_TRUE(c.feed(part(21, p2, "2")));
  EXPECT_TRUE(c.feed(part(22, "ignored", "3")));  // beyond the slots
  EXPECT_TRUE(c.feed(part(23, p0, "0")));
  EXPECT_TRUE(c.sent.empty());
  EXPECT_TRUE(c.feed(part(24, p1, "1")));
  ASSERT_EQ(c.sent.size(), 1u);
  EXPECT_EQ(c.sent[0].seq_id, 24u);
  EXPECT_EQ(c.delivered.back(), "拼起来");
  EXPECT_TRUE(c.buf.entries.empty());
  EXPECT_EQ(c.buf.bytes, 0u);

  // The same event again: acknowledged, not delivered twice.
  c.sent.clear();
  EXPECT_TRUE(c.feed(data_frame(30, event_payload("e1", "hi"), {})));
  EXPECT_EQ(c.sent.size(), 1u);
  EXPECT_EQ(c.delivered.size(), 2u);

  // A whole frame for a message id with an unfinished entry replaces that entry.
  EXPECT_TRUE(c.feed(data_frame(31, "x", {{"message_id", "m3"}, {"sum", "2"}, {"seq", "0"}})));
  EXPECT_EQ(c.buf.entries.size(), 1u);
  EXPECT_TRUE(c.feed(data_frame(32, event_payload("e3", "整条"), {{"message_id", "m3"}, {"sum", "1"}})));
  EXPECT_TRUE(c.buf.entries.empty());
  EXPECT_EQ(c.delivered.back(), "整条");

  // A failed acknowledgement or pong ends the connection.
  c.send_ok = false;
  EXPECT_FALSE(c.feed(data_frame(40, "{}", {})));
  EXPECT_FALSE(c.feed(encode_feishu_frame(feishu_ping_frame(1))));
}

TEST(FeishuFrameHandling, FragmentLimitsAndExpiry) {
  FragmentBuffer buf;
  EXPECT_EQ(combine_frame_fragments(buf, "a", 65, 0, "x", 0), std::nullopt);  // too many parts
  EXPECT_TRUE(buf.entries.empty());
  EXPECT_EQ(combine_frame_fragments(buf, "b", 64, 63, "y", 0), std::nullopt);
  EXPECT_EQ(buf.entries.size(), 1u);
  // A later frame's own sum does not resize the entry.
  EXPECT_EQ(combine_frame_fragments(buf, "b", 2, 5, "z", 0), std::nullopt);
  EXPECT_EQ(buf.entries["b"].parts.size(), 64u);
  // Parts replace each other in their slot and the byte count follows.
  EXPECT_EQ(combine_frame_fragments(buf, "b", 64, 63, "yy", 0), std::nullopt);
  EXPECT_EQ(buf.bytes, 3u);  // "z" went into slot 5, "yy" replaced "y"

  // Past the byte limit the unfinished message is given up.
  const std::string big(FragmentBuffer::kMaxBytes - 2, 'q');
  EXPECT_EQ(combine_frame_fragments(buf, "c", 2, 0, big, 1), std::nullopt);
  EXPECT_EQ(buf.bytes, 3u);
  EXPECT_EQ(buf.entries.count("c"), 0u);

  // Entries older than 60 ticks go; younger ones stay.
  EXPECT_EQ(combine_frame_fragments(buf, "d", 2, 0, "d0", 30), std::nullopt);
  expire_fragments(buf, 60);
  EXPECT_EQ(buf.entries.size(), 2u);
  expire_fragments(buf, 61);
  EXPECT_EQ(buf.entries.count("b"), 0u);
  EXPECT_EQ(buf.entries.count("d"), 1u);
  EXPECT_EQ(buf.bytes, 2u);
  EXPECT_EQ(combine_frame_fragments(buf, "d", 2, 1, "d1", 62), std::optional<std::string>("d0d1"));
  EXPECT_EQ(buf.bytes, 0u);
}

}  // namespace
}  // namespace tw::bots
