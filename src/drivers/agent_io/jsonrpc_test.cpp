#include "drivers/agent_io/jsonrpc.h"

#include <gtest/gtest.h>

namespace tw::agent_io::jsonrpc {
namespace {

TEST(JsonRpcTest, LinesAreCompactWithMembersInByteOrder) {
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      {"request", request(3, "session/prompt", Json{{"b", 1}, {"a", {{"d", 2}, {"c", 3}}}}),
       R"({"id":3,"jsonrpc":"2.0","method":"session/prompt","params":{"a":{"c":3,"d":2},"b":1}})"},
      {"request with a negative id and null params", request(-7, "x", nullptr),
       R"({"id":-7,"jsonrpc":"2.0","method":"x","params":null})"},
      {"notification", notification("initialized", Json::object()),
       R"({"jsonrpc":"2.0","method":"initialized","params":{}})"},
      {"result", result(18446744073709551615ull, Json{{"decision", "accept"}}),
       R"({"id":18446744073709551615,"jsonrpc":"2.0","result":{"decision":"accept"}})"},
      {"error", error(9, -32601, "not implemented"),
       R"({"error":{"code":-32601,"message":"not implemented"},"id":9,"jsonrpc":"2.0"})"},
      {"invalid UTF-8 replaced", notification("m", Json{{"t", std::string("a\xff")}}),
       "{\"jsonrpc\":\"2.0\",\"method\":\"m\",\"params\":{\"t\":\"a\xEF\xBF\xBD\"}}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(JsonRpcTest, ClassifiesByTheMembersOfEachShape) {
  struct Case {
    const char* name;
    const char* object;
    bool has_id;
    Kind kind;
    std::string method;
    Json params;
    std::optional<Json> result, error;
  };
  const Case cases[] = {
      {"request", R"({"id":1,"method":"m","params":{"a":1}})", true, Kind::kRequest, "m", Json{{"a", 1}}, {}, {}},
      {"notification without params", R"({"method":"m"})", false, Kind::kNotification, "m", Json(), {}, {}},
      {"an id the family refuses makes a notification", R"({"id":"x","method":"m"})", false, Kind::kNotification,
       "m", Json(), {}, {}},
      {"a method that is not text is no method", R"({"id":1,"method":5,"result":2})", true, Kind::kResponse, "",
       Json(), Json(2), {}},
      {"response with a null result", R"({"id":1,"result":null})", true, Kind::kResponse, "", Json(), Json(), {}},
      {"response with both members keeps both", R"({"id":1,"result":1,"error":{"code":-1}})", true,
       Kind::kResponse, "", Json(), Json(1), Json{{"code", -1}}},
      {"response with neither", R"({"id":1})", true, Kind::kResponse, "", Json(), {}, {}},
      {"no method and no id", R"({"result":1})", false, Kind::kOther, "", Json(), {}, {}},
      {"not an object", R"([1,2])", true, Kind::kOther, "", Json(), {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Incoming in = classify(Json::parse(c.object), c.has_id);
    EXPECT_EQ(in.kind, c.kind);
    EXPECT_EQ(in.method, c.method);
    EXPECT_EQ(in.params, c.params);
    EXPECT_EQ(in.result, c.result);
    EXPECT_EQ(in.error, c.error);
  }
}

}  // namespace
}  // namespace tw::agent_io::jsonrpc
