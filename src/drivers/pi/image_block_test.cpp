#include "drivers/pi/image_block.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tw::helpers {
namespace {

TEST(PiImageBlock, OnlyImagesAndCopiedAsTheyAre) {
  EXPECT_FALSE(build_pi_image_block({MessagePart::Kind::kText, "hi", "", ""}));
  auto block = build_pi_image_block({MessagePart::Kind::kImage, "", "image/png", ""});
  ASSERT_TRUE(block);
  EXPECT_EQ(block->dump(), R"({"data":"","mimeType":"image/png","type":"image"})");
}

}  // namespace
}  // namespace tw::helpers
