#include "features/bridge/frames.h"

#include <gtest/gtest.h>

namespace tw::bridge {
namespace {

Envelope envelope(EnvelopeKind k, Bytes payload) {
  return Envelope{2, k, "bind", "pc", "dev", 42, std::move(payload)};
}

TEST(Frames, WriteTheExactWireForm) {
  EXPECT_EQ(write_frame(Ping{}), R"({"t":"ping"})");
  EXPECT_EQ(write_frame(Pong{}), R"({"t":"pong"})");
  EXPECT_EQ(write_frame(Subscribe{"b"}), R"({"t":"subscribe","c":{"binding_id":"b"}})");
  EXPECT_EQ(write_frame(envelope(EnvelopeKind::kData, {0, 0, 0})),
            R"({"t":"msg","c":{"v":2,"kind":"data","binding_id":"bind","from":"pc","to":"dev","seq":42,"payload":"AAAA"}})");
  EXPECT_EQ(write_frame(envelope(EnvelopeKind::kAck, {})),
            R"({"t":"msg","c":{"v":2,"kind":"ack","binding_id":"bind","from":"pc","to":"dev","seq":42,"payload":""}})");
  Hello h{"", "dev", Bytes(32, 1), {"b1", "b2"}, Bytes(64, 2)};
  std::string w = write_frame(h);
  EXPECT_EQ(w.rfind(R"({"t":"hello","c":{"token":"","device_id":"dev","sign_pub":")", 0), 0u) << w;
  EXPECT_NE(w.find(R"("subscriptions":["b1","b2"],"sig":")"), std::string::npos);
}

TEST(Frames, EveryVariantReadsBackAsWritten) {
  std::vector<Frame> frames = {Challenge{{1, 2, 3, 4}},
                               Hello{"tok", "dev", Bytes(32, 9), {"a"}, Bytes(64, 8)},
                               Welcome{7},
                               Subscribe{"s"},
                               Unsubscribe{"u"},
                               envelope(EnvelopeKind::kPair, {5}),
                               envelope(EnvelopeKind::kAck, {}),
                               Ping{},
                               Pong{}};
  for (const auto& f : frames) {
    SCOPED_TRACE(write_frame(f));
    auto r = read_frame(write_frame(f));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, f);
  }
}

TEST(Frames, ReaderAcceptsAndRefusesAsTheWireAllows) {
  const std::string env = R"({"v":2,"kind":"data","binding_id":"b","from":"f","to":"t","seq":1,"payload":"AAAA"})";
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {R"({"t":"ping"})", true},
      {R"({"t":"ping","c":null})", true},
      {R"(["ping",null])", true},
      {R"({"t":"ping","c":{}})", false},
      {R"(["ping"])", false},
      {R"(["ping",null,null])", false},
      {R"({"c":{"buffered":0},"t":"welcome"})", true},
      {R"({"t":"welcome","c":{"buffered":4294967296}})", false},
      {R"({"t":"welcome","c":[3]})", true},
      {R"({"t":"welcome"})", false},
      {R"({"c":{"buffered":0}})", false},
      {R"({"t":"welcome","t":"welcome","c":{"buffered":0}})", false},
      {R"({"t":"welcome","c":{"buffered":0},"c":{"buffered":0}})", false},
      {R"({"t":"welcome","c":{"buffered":0},"x":[1,2]})", true},
      {R"({"t":"bogus","c":{}})", false},
      {R"({"t":"msg","c":)" + env + "}", true},
      {R"({"t":"msg","c":)" + env + "}  \n", true},
      {R"({"t":"msg","c":)" + env + "}{}", false},
      {R"({"t":"msg","c":{"v":2,"kind":"data","binding_id":"b","from":"f","to":"t","seq":1,"payload":"AAAA","x":1}})", true},
      {R"({"t":"msg","c":{"v":256,"kind":"data","binding_id":"b","from":"f","to":"t","seq":1,"payload":"AAAA"}})", false},
      {R"({"t":"msg","c":{"v":-1,"kind":"data","binding_id":"b","from":"f","to":"t","seq":1,"payload":"AAAA"}})", false},
      {R"({"t":"msg","c":{"kind":"data","binding_id":"b","from":"f","to":"t","seq":1,"payload":"AAAA"}})", false},
      {R"({"t":"msg","c":{"v":2,"kind":"data","binding_id":"b","from":"f","to":"t","payload":"AAAA"}})", false},
      {R"({"t":"msg","c":{"v":2,"kind":"data","binding_id":"b","from":"f","to":"t","seq":1}})", false},
      {R"({"t":"msg","c":{"v":2,"kind":"data","binding_id":"b","binding_id":"b","from":"f","to":"t","seq":1,"payload":""}})", false},
      {R"({"t":"msg","c":{"v":2,"kind":"data","binding_id":"b","from":"f","to":"t","seq":1,"payload":"AAA"}})", false},
      {R"({"t":"msg","c":{"v":2,"kind":"data","binding_id":"b","from":"f","to":"t","seq":1,"payload":"a-_b"}})", false},
      {R"({"t":"msg","c":{"v":2,"kind":"data","binding_id":"b","from":"f","to":"t","seq":1,"payload":"AB=="}})", false},
      {R"({"t":"msg","c":{"v":2,"kind":{"ack":null},"binding_id":"b","from":"f","to":"t","seq":1,"payload":""}})", true},
      {R"({"t":"msg","c":{"v":2,"kind":"DATA","binding_id":"b","from":"f","to":"t","seq":1,"payload":""}})", false},
      {R"({"t":"msg","c":[2,"data","b","f","t",18446744073709551615,""]})", true},
      {R"({"t":"msg","c":[2,"data","b","f","t",18446744073709551616,""]})", false},
      {R"({"t":"msg","c":[2,"data","b","f","t",1]})", false},
      {R"({"t":"challenge","c":{"nonce":"AAAA"}})", true},
      {"not json", false},
      {"[]", false},
      {"\"ping\"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_frame(c.text).has_value(), c.ok);
  }
  auto ack = read_frame(R"({"t":"msg","c":{"v":2,"kind":"ack","binding_id":"b","from":"f","to":"t","seq":3,"payload":""}})");
  ASSERT_TRUE(ack);
  EXPECT_TRUE(std::get<Envelope>(*ack).payload.empty());
  auto data = read_frame(R"({"t":"msg","c":)" + env + "}");
  EXPECT_EQ(std::get<Envelope>(*data).payload, Bytes(3, 0));
}

}  // namespace
}  // namespace tw::bridge
