#include "features/bridge/frames.h"

#include <nlohmann/json.hpp>

#include "base/json/json.h"

namespace tw::bridge {

namespace {

namespace json = tw::json;

constexpr std::string_view kTags[] = {"challenge", "hello", "welcome", "subscribe", "unsubscribe", "msg", "ping", "pong"};
constexpr std::string_view kKinds[] = {"pair", "data", "ack", "ping", "pong"};

// ---- writing ----

void key(std::string& out, std::string_view k, bool first = false) {
  if (!first) out += ',';
  json::write_string(out, k);
  out += ':';
}
void text(std::string& out, std::string_view k, std::string_view v, bool first = false) {
  key(out, k, first);
  json::write_string(out, v);
}
void bytes(std::string& out, std::string_view k, const Bytes& v, bool first = false) {
  text(out, k, protocol::b64_encode(v), first);
}
void number(std::string& out, std::string_view k, uint64_t v, bool first = false) {
  key(out, k, first);
  out += std::to_string(v);
}

void write_content(std::string& out, const Frame& f) {
  out += '{';
  std::visit(
      [&](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, Challenge>) {
          bytes(out, "nonce", c.nonce, true);
        } else if constexpr (std::is_same_v<T, Hello>) {
          text(out, "token", c.token, true);
          text(out, "device_id", c.device_id);
          bytes(out, "sign_pub", c.sign_pub);
          key(out, "subscriptions");
          out += '[';
          for (size_t i = 0; i < c.subscriptions.size(); ++i) {
            if (i) out += ',';
            json::write_string(out, c.subscriptions[i]);
          }
          out += ']';
          bytes(out, "sig", c.sig);
        } else if constexpr (std::is_same_v<T, Welcome>) {
          number(out, "buffered", c.buffered, true);
        } else if constexpr (std::is_same_v<T, Subscribe> || std::is_same_v<T, Unsubscribe>) {
          text(out, "binding_id", c.binding_id, true);
        } else if constexpr (std::is_same_v<T, Envelope>) {
          number(out, "v", c.v, true);
          text(out, "kind", envelope_kind_name(c.kind));
          text(out, "binding_id", c.binding_id);
          text(out, "from", c.from);
          text(out, "to", c.to);
          number(out, "seq", c.seq);
          bytes(out, "payload", c.payload);
        }
      },
      f);
  out += '}';
}

// ---- reading ----

Bytes read_bytes(const json::Node& n) {
  auto b = protocol::b64_decode(json::as_string(n));
  if (!b) json::fail_invalid_value(n, "standard base64");
  return std::move(*b);
}

uint8_t read_u8(const json::Node& n) {
  uint64_t v = json::as_u64(n);
  if (v > 255) json::fail_invalid_value(n, "u8");
  return static_cast<uint8_t>(v);
}

Envelope read_envelope(const json::Node& n) {
  Envelope e;
  json::Record("Envelope")
      .required("v", [&](const json::Node& x) { e.v = read_u8(x); })
      .required("kind", [&](const json::Node& x) { e.kind = static_cast<EnvelopeKind>(json::as_variant(x, kKinds)); })
      .required("binding_id", e.binding_id, json::as_string)
      .required("from", e.from, json::as_string)
      .required("to", e.to, json::as_string)
      .required("seq", e.seq, json::as_u64)
      .required("payload", [&](const json::Node& x) { e.payload = read_bytes(x); })
      .read(n);
  return e;
}

Frame read_content(size_t tag, const json::Node* c) {
  auto need = [&]() -> const json::Node& {
    if (!c) throw json::Error("missing field `c`", {});
    return *c;
  };
  switch (tag) {
    case 0: {
      Challenge f;
      json::Record("Challenge").required("nonce", [&](const json::Node& x) { f.nonce = read_bytes(x); }).read(need());
      return f;
    }
    case 1: {
      Hello f;
      json::Record("Hello")
          .required("token", f.token, json::as_string)
          .required("device_id", f.device_id, json::as_string)
          .required("sign_pub", [&](const json::Node& x) { f.sign_pub = read_bytes(x); })
          .required("subscriptions", [&](const json::Node& x) { f.subscriptions = json::as_list(x, json::as_string); })
          .required("sig", [&](const json::Node& x) { f.sig = read_bytes(x); })
          .read(need());
      return f;
    }
    case 2: {
      Welcome f;
      json::Record("Welcome").required("buffered", f.buffered, json::as_u32).read(need());
      return f;
    }
    case 3:
    case 4: {
      std::string id;
      json::Record("Subscription").required("binding_id", id, json::as_string).read(need());
      if (tag == 3) return Subscribe{id};
      return Unsubscribe{id};
    }
    case 5:
      return read_envelope(need());
    default:
      // Unit variants: no content, or null.
      if (c && c->kind != json::Kind::kNull) throw json::Error("invalid type", {});
      if (tag == 6) return Ping{};
      return Pong{};
  }
}

Frame read_root(const json::Node& root) {
  const json::Node* tag = nullptr;
  const json::Node* content = nullptr;
  if (root.kind == json::Kind::kArray) {
    if (root.items.size() != 2) throw json::Error("invalid length", {});
    tag = &root.items[0];
    content = &root.items[1];
  } else if (root.kind == json::Kind::kObject) {
    for (const auto& m : root.members) {
      if (m.key == "t") {
        if (tag) throw json::Error("duplicate field `t`", {});
        tag = &m.value;
      } else if (m.key == "c") {
        if (content) throw json::Error("duplicate field `c`", {});
        content = &m.value;
      }
    }
    if (!tag) throw json::Error("missing field `t`", {});
  } else {
    throw json::Error("invalid type", {});
  }
  std::string name = json::as_string(*tag);
  size_t index = json::variant_from_str(name, kTags);
  return read_content(index, content);
}

}  // namespace

const char* envelope_kind_name(EnvelopeKind k) {
  auto i = static_cast<size_t>(k);
  return i < std::size(kKinds) ? kKinds[i].data() : "data";
}

std::string write_frame(const Frame& f) {
  std::string out = "{\"t\":";
  json::write_string(out, kTags[f.index()]);
  if (!std::holds_alternative<Ping>(f) && !std::holds_alternative<Pong>(f)) {
    out += ",\"c\":";
    write_content(out, f);
  }
  out += '}';
  return out;
}

std::optional<Frame> read_frame(std::string_view text) {
  try {
    return read_root(json::parse(text));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace tw::bridge
