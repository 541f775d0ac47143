// The Feishu long connection's frame: one Protocol Buffers message per binary websocket
// message. The codec, the three frames we build ourselves, and the fragment headers.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tw::bots {

struct FeishuFrame {
  uint64_t seq_id = 0;   // field 1
  int32_t service = 0;   // field 3
  int32_t method = 0;    // field 4: 0 for ping and pong
  std::vector<std::pair<std::string, std::string>> headers;  // field 5, in wire order
  std::string payload_type;  // field 7
  std::string payload;       // field 8, bytes
  bool operator==(const FeishuFrame&) const = default;
};

// None for malformed bytes: a truncated or overlong varint, a length past the end, wire
// types 3, 4, 6, 7.
std::optional<FeishuFrame> decode_feishu_frame(std::string_view bytes);
std::string encode_feishu_frame(const FeishuFrame& frame);

FeishuFrame feishu_ping_frame(int32_t service_id);
FeishuFrame feishu_pong_frame(const FeishuFrame& received);
// The acknowledgement of the frame that completes a message.
FeishuFrame feishu_ack_payload(const FeishuFrame& received);

// The first header of that name, ASCII case ignored.
std::optional<std::string> feishu_header(const FeishuFrame& frame, std::string_view name);

struct FragmentInfo {
  std::string message_id;
  uint32_t sum = 1;  // part count, at least 1
  uint32_t seq = 0;  // part index
  bool operator==(const FragmentInfo&) const = default;
};
FragmentInfo feishu_fragment_info(const FeishuFrame& frame);

}  // namespace tw::bots
