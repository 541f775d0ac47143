#include "shell/frame.h"

#include <gtest/gtest.h>

#include <random>

namespace tw::shell {
namespace {

using Json = nlohmann::json;

std::string nested(size_t depth, char open, char close, std::string_view inner = "1") {
  return std::string(depth, open) + std::string(inner) + std::string(depth, close);
}

std::string binary_frame(std::string_view header, std::string_view body) {
  std::string out(4, '\0');
  uint32_t n = static_cast<uint32_t>(header.size());
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((n >> (24 - 8 * i)) & 0xff);
  return out + std::string(header) + std::string(body);
}

std::string deep_objects(size_t depth) {
  std::string s;
  for (size_t i = 0; i < depth; ++i) s += "{\"a\":";
  s += "0";
  s += std::string(depth, '}');
  return s;
}

TEST(CallFrame, DepthIsLimitedWhereverTheNestingSits) {
  const std::string too_deep_err = "malformed call: nested deeper than 256 levels";
  struct Case {
    const char* name;
    std::string data;
    bool binary;
    std::string err;  // empty: read as a call
  };
  // The frame object itself is level 1, so a value inside it may nest 255 more levels.
  const Case cases[] = {
      {"args at the limit", R"({"id":1,"cmd":"x","args":)" + nested(255, '[', ']') + "}", false, ""},
      {"args one past the limit", R"({"id":1,"cmd":"x","args":)" + nested(256, '[', ']') + "}", false, too_deep_err},
      {"id nested 100000 deep", R"({"id":)" + nested(100000, '[', ']') + R"(,"cmd":"x"})", false, too_deep_err},
      {"objects nested 100000 deep", R"({"cmd":"x","args":)" + deep_objects(100000) + "}", false, too_deep_err},
      {"unclosed nesting", std::string(1000000, '['), false, too_deep_err},
      {"unclosed within the limit", std::string(100, '['), false, "malformed call: not JSON"},
      {"binary header nested deep",
       binary_frame(R"({"id":2,"cmd":"x","args":)" + nested(5000, '[', ']') + "}", "body"), true, too_deep_err},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto frame = read_call_frame(c.data, c.binary);
    if (c.err.empty()) {
      ASSERT_TRUE(std::holds_alternative<CallFrame>(frame));
      EXPECT_EQ(std::get<CallFrame>(frame).cmd, "x");
    } else {
      ASSERT_TRUE(std::holds_alternative<FrameError>(frame));
      EXPECT_EQ(std::get<FrameError>(frame).text, c.err);
      EXPECT_EQ(std::get<FrameError>(frame).id, nullptr);
    }
  }
}

TEST(CallFrame, WideFramesAndBinaryBodies) {
  Json wide = Json::object();
  for (int i = 0; i < 100000; ++i) wide["k" + std::to_string(i)] = Json::array({i, "v"});
  auto frame = read_call_frame(Json{{"id", "w"}, {"cmd", "c"}, {"args", wide}}.dump(), false);
  ASSERT_TRUE(std::holds_alternative<CallFrame>(frame));
  EXPECT_EQ(std::get<CallFrame>(frame).args.size(), 100000u);
  EXPECT_EQ(std::get<CallFrame>(frame).id, "w");

  auto bin = read_call_frame(binary_frame(R"({"id":3,"cmd":"b"})", std::string("\0\xff", 2)), true);
  ASSERT_TRUE(std::holds_alternative<CallFrame>(bin));
  EXPECT_EQ(std::get<CallFrame>(bin).bytes, std::string("\0\xff", 2));
  EXPECT_EQ(std::get<CallFrame>(bin).args, Json::object());
}

// Random frames built from fragments that open, close and break nesting in every way, and
// random bytes: every one is read or refused, none crashes, none escapes the limit.
TEST(CallFrame, GeneratedDeepAndWideInputs) {
  std::mt19937 rng(20261218);
  const std::vector<std::string> pieces = {"[", "]", "{", "}", "{\"k\":", ",", ":", "\"s\"", "1", "-0.5e3",
                                           "null", "true", "\"\\u0000\"", "\"\\ud800\"", " ", "\"", "\\"};
  auto depth_of = [](const Json& j) {
    // Iterative, so an unexpectedly deep tree fails the test instead of the stack.
    size_t best = 0;
    std::vector<std::pair<const Json*, size_t>> todo{{&j, 1}};
    while (!todo.empty()) {
      auto [v, d] = todo.back();
      todo.pop_back();
      if (!v->is_structured()) continue;
      best = std::max(best, d);
      for (const auto& child : *v) todo.push_back({&child, d + 1});
    }
    return best;
  };
  for (int round = 0; round < 3000; ++round) {
    std::string body;
    size_t depth = std::uniform_int_distribution<size_t>(0, 600)(rng);
    if (round % 3 == 0) {
      body = nested(depth, '[', ']');
    } else if (round % 3 == 1) {
      int n = std::uniform_int_distribution<int>(1, 400)(rng);
      for (int i = 0; i < n; ++i) body += pieces[rng() % pieces.size()];
    } else {
      int n = std::uniform_int_distribution<int>(0, 200)(rng);
      for (int i = 0; i < n; ++i) body += static_cast<char>(rng() & 0xff);
    }
    std::string data = R"({"id":)" + std::to_string(round) + R"(,"cmd":"x","args":)" + body + "}";
    bool binary = round % 5 == 0;
    if (binary) data = binary_frame(data, body);
    auto frame = read_call_frame(data, binary);
    if (auto* call = std::get_if<CallFrame>(&frame)) {
      EXPECT_LE(depth_of(call->args), kMaxFrameDepth - 1) << data.substr(0, 200);
      EXPECT_EQ(call->id, round);
    } else {
      EXPECT_EQ(std::get<FrameError>(frame).text.rfind("malformed call: ", 0), 0u);
    }
  }
}

// A key given twice is a caller's mistake that nlohmann would store silently (the last one
// kept): a repeat inside an argument's value fails that argument, as the strict records
// refuse one; an argument named twice refuses the call, wherever it stands and however the
// frame arrives.
TEST(CallFrame, AKeyGivenTwiceIsRefused) {
  struct Case {
    const char* name;
    std::string header;
    bool binary;
    std::string err;  // empty: read as a call
  };
  const Case cases[] = {
      {"a model map member twice", R"({"id":3,"cmd":"update_model_provider","args":{"modelMap":{"opus":"a","opus":"b"}}})",
       false, "invalid args `modelMap` for command `update_model_provider`: duplicate field `opus`"},
      {"as a binary frame", R"({"id":3,"cmd":"update_model_provider","args":{"modelMap":{"haiku":"a","haiku":"a"}}})",
       true, "invalid args `modelMap` for command `update_model_provider`: duplicate field `haiku`"},
      {"each once", R"({"id":3,"cmd":"update_model_provider","args":{"modelMap":{"opus":"a","sonnet":"b"}}})", false, ""},
      {"the same name in two records",
       R"({"id":3,"cmd":"update_model_provider","args":{"modelMap":{"opus":"a"},"modelContextWindows":{"opus":1}}})",
       false, ""},
      {"a schedule's period twice",
       R"({"id":3,"cmd":"create_schedule","args":{"trigger":{"kind":"interval","seconds":60,"seconds":5}}})", false,
       "invalid args `trigger` for command `create_schedule`: duplicate field `seconds`"},
      {"a role twice inside a list",
       R"({"id":3,"cmd":"create_share","args":{"messages":[{"role":"user"},{"role":"user","role":"assistant"}]}})",
       false, "invalid args `messages` for command `create_share`: duplicate field `role`"},
      {"an argument twice", R"({"id":3,"cmd":"rename_task","args":{"taskId":1,"title":"a","title":"b"}})", false,
       "invalid input: duplicate field `title` in the arguments of command `rename_task`"},
      {"the same key in sibling objects", R"({"id":3,"cmd":"x","args":{"a":{"k":1},"b":{"k":2},"c":[{"k":1},{"k":1}]}})",
       false, ""},
      {"the command named twice", R"({"id":3,"cmd":"a","cmd":"b"})", false, "malformed call: duplicate field `cmd`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto frame = read_call_frame(c.binary ? binary_frame(c.header, "") : c.header, c.binary);
    if (c.err.empty()) {
      EXPECT_TRUE(std::holds_alternative<CallFrame>(frame));
    } else {
      ASSERT_TRUE(std::holds_alternative<FrameError>(frame));
      EXPECT_EQ(std::get<FrameError>(frame).text, c.err);
      EXPECT_EQ(std::get<FrameError>(frame).id, 3);
    }
  }
}

}  // namespace
}  // namespace tw::shell
