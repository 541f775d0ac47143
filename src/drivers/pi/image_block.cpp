#include <nlohmann/json.hpp>

#include "drivers/pi/image_block.h"

namespace tw::helpers {

std::optional<nlohmann::json> build_pi_image_block(const MessagePart& part) {
  if (part.kind != MessagePart::Kind::kImage) return std::nullopt;
  return nlohmann::json{{"type", "image"}, {"data", part.data_base64}, {"mimeType", part.mime}};
}

}  // namespace tw::helpers
