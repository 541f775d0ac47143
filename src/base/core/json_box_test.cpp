#include "base/core/json_box.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace tw::json {
namespace {

using Json = nlohmann::json;

// Records holding a box move, not copy, when a vector grows, as they did holding a Json.
static_assert(std::is_nothrow_move_constructible_v<Box> && std::is_nothrow_move_assignable_v<Box>);
static_assert(std::is_nothrow_default_constructible_v<Box>);

const Json kTree = {{"files", {"a.txt", "b.txt"}}, {"opts", {{"deep", {{"n", 1}}}}}};

TEST(JsonBox, HoldsWhatAJsonMemberWouldTakeAndComparesByValue) {
  struct Case {
    const char* name;
    Box box;
    Json expected;
  };
  const Case cases[] = {
      {"default", Box(), Json()}, {"null", nullptr, Json(nullptr)}, {"number", 5, Json(5)},
      {"text", "hi", Json("hi")}, {"tree", kTree, kTree},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(*c.box, c.expected);
    EXPECT_EQ(c.box.get().type(), c.expected.type());
    EXPECT_TRUE(c.box == Box(c.expected));
  }
  EXPECT_FALSE(Box(1) == Box("1"));
  EXPECT_FALSE(Box() == Box(Json::object()));
}

// A record whose Json member became a box reads the same braces the same way: one pair is
// an object, not the array of its two parts.
TEST(JsonBox, BracesBuildTheValueAsTheyBuildAJson) {
  struct BoxRecord {
    std::string id;
    Box input;
  };
  struct JsonRecord {
    std::string id;
    Json input;
  };
  const std::pair<BoxRecord, JsonRecord> cases[] = {
      {{"one pair", {{"a", 1}}}, {"one pair", {{"a", 1}}}},
      {{"two pairs", {{"a", 1}, {"b", {{"c", nullptr}}}}},
       {"two pairs", {{"a", 1}, {"b", {{"c", nullptr}}}}}},
      {{"numbers", {1, 2, 3}}, {"numbers", {1, 2, 3}}},
      {{"a pair of texts", {"a", "b"}}, {"a pair of texts", {"a", "b"}}},
      {{"empty", {}}, {"empty", {}}},
  };
  for (const auto& [boxed, plain] : cases) {
    SCOPED_TRACE(boxed.id);
    EXPECT_EQ(*boxed.input, plain.input);
    EXPECT_EQ(boxed.input->type(), plain.input.type());
  }
  EXPECT_TRUE((Box {
    { "a", 1 }
  } -> is_object()));
  Box assigned;
  assigned = {{"k", "v"}};
  EXPECT_EQ(*assigned, Json({{"k", "v"}}));
}

TEST(JsonBox, CopiesAreDeepAndMovesLeaveNull) {
  Box a = kTree;
  Box b = a;
  (*b)["opts"]["deep"]["n"] = 2;
  b->erase("files");
  EXPECT_EQ(*a, kTree);
  EXPECT_EQ((*b)["opts"]["deep"]["n"], 2);

  Box c = std::move(b);
  EXPECT_TRUE(b->is_null());
  EXPECT_EQ(c->size(), 1u);

  // Assignment over a held tree replaces it whole, from a copy, a move or itself.
  c = a;
  EXPECT_EQ(*c, kTree);
  c = Box(Json::array({1, 2}));
  EXPECT_EQ(*c, Json::array({1, 2}));
  const Box& self = c;
  c = self;
  EXPECT_EQ(*c, Json::array({1, 2}));
  a = std::move(c);
  EXPECT_EQ(*a, Json::array({1, 2}));
  EXPECT_TRUE(c->is_null());
}

TEST(JsonBox, RecordsHoldingBoxesSurviveAGrowingVector) {
  struct Record {
    std::string id;
    Box input;
    std::optional<Box> answers;
  };
  std::vector<Record> records;
  for (int i = 0; i < 100; ++i)
    records.push_back({std::to_string(i), Json{{"i", i}}, Json::array({i})});
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ((*records[i].input)["i"], i);
    ASSERT_TRUE(records[i].answers);
    EXPECT_EQ(**records[i].answers, Json::array({i}));
  }
}

}  // namespace
}  // namespace tw::json
