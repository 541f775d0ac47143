#include "drivers/opencode/one_shot.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tw::opencode {
namespace {

TEST(OpencodeOneshot, TextBlocksAndBody) {
  using Json = nlohmann::json;
  Json parts = Json::parse(R"([{"type":"reasoning","text":"no"},{"type":"text","text":"a"},"x",
                               {"type":"text","text":5},{"type":"text"},{"type":"text","text":"b"}])");
  EXPECT_EQ(collect_text_blocks(parts), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(join_text_blocks(parts), "ab");
  EXPECT_EQ(join_text_blocks(Json::object()), "");

  // The model member only with a known pair; never an agent.
  EXPECT_EQ(opencode_oneshot_body(std::nullopt, "p").dump(), R"({"parts":[{"text":"p","type":"text"}]})");
  EXPECT_EQ(opencode_oneshot_body(send::ModelSelection{"prov", "m/1", std::nullopt}, "p").dump(),
            R"({"model":{"modelID":"m/1","providerID":"prov"},"parts":[{"text":"p","type":"text"}]})");
}

}  // namespace
}  // namespace tw::opencode
