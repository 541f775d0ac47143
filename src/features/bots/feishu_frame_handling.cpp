#include "features/bots/feishu_frame_handling.h"

#include "features/bots/feishu_frame.h"

namespace tw::bots {

namespace {

void drop_entry(FragmentBuffer& buf, std::map<std::string, FragmentBuffer::Entry>::iterator it) {
  for (const auto& p : it->second.parts) {
    if (p) buf.bytes -= p->size();
  }
  buf.entries.erase(it);
}

}  // namespace

std::optional<std::string> combine_frame_fragments(FragmentBuffer& buf, const std::string& message_id, uint32_t sum,
                                                   uint32_t seq, std::string payload, uint64_t tick) {
  auto it = buf.entries.find(message_id);
  if (sum <= 1) {
    if (it != buf.entries.end()) drop_entry(buf, it);
    return payload;
  }
  if (it == buf.entries.end()) {
    if (sum > FragmentBuffer::kMaxParts) return std::nullopt;
    it = buf.entries.emplace(message_id, FragmentBuffer::Entry{std::vector<std::optional<std::string>>(sum), tick}).first;
  }
  auto& parts = it->second.parts;
  if (seq >= parts.size()) return std::nullopt;
  const size_t replaced = parts[seq] ? parts[seq]->size() : 0;
  if (buf.bytes - replaced + payload.size() > FragmentBuffer::kMaxBytes) {
    drop_entry(buf, it);
    return std::nullopt;
  }
  buf.bytes = buf.bytes - replaced + payload.size();
  parts[seq] = std::move(payload);
  for (const auto& p : parts) {
    if (!p) return std::nullopt;
  }
  std::string whole;
  for (auto& p : parts) whole += *p;
  drop_entry(buf, it);
  return whole;
}

void expire_fragments(FragmentBuffer& buf, uint64_t tick) {
  for (auto it = buf.entries.begin(); it != buf.entries.end();) {
    auto next = std::next(it);
    if (tick - it->second.created > 60) drop_entry(buf, it);
    it = next;
  }
}

bool handle_feishu_frame(std::string_view bytes, const SendBinary& send, FragmentBuffer& buf, uint64_t tick,
                         std::string_view own_open_id, RecentEventIds& seen, const BotSink& sink) {
  auto frame = decode_feishu_frame(bytes);
  if (!frame) return true;
  if (feishu_header(*frame, "type") == std::optional<std::string>("ping")) {
    return send(encode_feishu_frame(feishu_pong_frame(*frame)));
  }
  const FragmentInfo info = feishu_fragment_info(*frame);
  auto whole = combine_frame_fragments(buf, info.message_id, info.sum, info.seq, frame->payload, tick);
  if (!whole) return true;
  // Acknowledged before the event is looked at, for the frame that completed it.
  if (!send(encode_feishu_frame(feishu_ack_payload(*frame)))) return false;
  if (auto msg = feishu_take_event(*whole, seen, own_open_id)) (*sink)(std::move(*msg));
  return true;
}

}  // namespace tw::bots
