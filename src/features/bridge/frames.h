// The relay's wire units: a Frame runs the connection (challenge, hello, welcome,
// subscriptions, pings) or carries one Envelope, the unit the relay forwards between the
// workbench and a device. Writing gives compact JSON; reading is strict (repeated keys,
// missing fields, loose base64, out-of-range numbers and trailing text are refused) and
// gives nothing for anything it refuses: callers drop such messages without a word.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/protocol.h"

namespace tw::bridge {

using protocol::Bytes;
using protocol::EnvelopeKind;

struct Challenge {
  Bytes nonce;
  bool operator==(const Challenge&) const = default;
};
struct Hello {
  std::string token;
  std::string device_id;
  Bytes sign_pub;
  std::vector<std::string> subscriptions;
  Bytes sig;
  bool operator==(const Hello&) const = default;
};
struct Welcome {
  uint32_t buffered = 0;
  bool operator==(const Welcome&) const = default;
};
struct Subscribe {
  std::string binding_id;
  bool operator==(const Subscribe&) const = default;
};
struct Unsubscribe {
  std::string binding_id;
  bool operator==(const Unsubscribe&) const = default;
};
struct Envelope {
  uint8_t v = 2;
  EnvelopeKind kind = EnvelopeKind::kData;
  std::string binding_id;
  std::string from;
  std::string to;
  uint64_t seq = 0;
  Bytes payload;
  bool operator==(const Envelope&) const = default;
};
struct Ping {
  bool operator==(const Ping&) const = default;
};
struct Pong {
  bool operator==(const Pong&) const = default;
};

// In declaration order; on the wire a variant is named by its tag only.
using Frame = std::variant<Challenge, Hello, Welcome, Subscribe, Unsubscribe, Envelope, Ping, Pong>;

const char* envelope_kind_name(EnvelopeKind k);

// {"t":"<tag>","c":{...}} without white space; ping and pong carry no "c".
std::string write_frame(const Frame& f);
// One frame from the text (or the bytes of a binary message), or nothing.
std::optional<Frame> read_frame(std::string_view text);

}  // namespace tw::bridge
