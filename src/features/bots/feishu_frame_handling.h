// One binary message of the Feishu long connection: decode, answer pings, put fragmented
// messages together, acknowledge each whole message, and hand the chat messages meant for
// the bot on. Runs inside the connection's task, one frame at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "features/bots/feishu_events.h"
#include "features/bots/inbound.h"

namespace tw::bots {

// Unfinished multi-frame messages of one connection.
struct FragmentBuffer {
  // A message may not state more parts than this, nor hold more bytes than kMaxBytes
  // waiting for its missing parts: the slots would otherwise be made for whatever count a
  // frame states, and a stream of partial messages would grow without end.
  static constexpr uint32_t kMaxParts = 64;
  static constexpr size_t kMaxBytes = size_t{8} << 20;

  struct Entry {
    std::vector<std::optional<std::string>> parts;
    uint64_t created = 0;  // the connection's tick when the first part came
  };
  std::map<std::string, Entry> entries;
  size_t bytes = 0;  // held in all entries
};

// The whole payload once the last part is in, else none. `sum` above the part limit, or a
// part that would pass the byte limit, drops the frame (and with it the unfinished
// message it belongs to).
std::optional<std::string> combine_frame_fragments(FragmentBuffer& buf, const std::string& message_id, uint32_t sum,
                                                   uint32_t seq, std::string payload, uint64_t tick);
// Forgets entries older than 60 ticks.
void expire_fragments(FragmentBuffer& buf, uint64_t tick);

// Sends one binary websocket message; false when it failed.
using SendBinary = std::function<bool(std::string bytes)>;

// False when the connection must end (a pong or an acknowledgement could not be sent).
bool handle_feishu_frame(std::string_view bytes, const SendBinary& send, FragmentBuffer& buf, uint64_t tick,
                         std::string_view own_open_id, RecentEventIds& seen, const BotSink& sink);

}  // namespace tw::bots
