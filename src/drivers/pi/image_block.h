// The image block of a message part in the form Pi's prompt takes.
#pragma once

#include <optional>
#include <string>
#include <nlohmann/json_fwd.hpp>

namespace tw::helpers {

struct MessagePart {
  enum class Kind { kText, kImage } kind = Kind::kText;
  std::string text;
  std::string mime;
  std::string data_base64;
};
// {"data":…,"mimeType":…,"type":"image"} for an image part; nothing for text.
std::optional<nlohmann::json> build_pi_image_block(const MessagePart& part);

}  // namespace tw::helpers
