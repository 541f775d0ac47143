#include "features/bots/feishu_frame.h"

#include "base/core/core.h"

namespace tw::bots {

namespace {

class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  bool done() const { return pos_ == in_.size(); }

  // At most ten bytes; the tenth may only carry bit 63.
  std::optional<uint64_t> varint() {
    uint64_t v = 0;
    for (int i = 0; i < 10; ++i) {
      if (pos_ >= in_.size()) return std::nullopt;
      auto b = static_cast<unsigned char>(in_[pos_++]);
      if (i == 9) {
        if (b & 0x80) return std::nullopt;
        return v | (uint64_t{b} & 1) << 63;
      }
      v |= uint64_t{b & 0x7Fu} << (7 * i);
      if (!(b & 0x80)) return v;
    }
    return std::nullopt;
  }

  std::optional<std::string_view> bytes() {
    auto len = varint();
    if (!len || *len > in_.size() - pos_) return std::nullopt;
    std::string_view out = in_.substr(pos_, *len);
    pos_ += *len;
    return out;
  }

  bool skip(unsigned wire_type) {
    switch (wire_type) {
      case 0: return varint().has_value();
      case 1: return advance(8);
      case 2: return bytes().has_value();
      case 5: return advance(4);
      default: return false;  // groups (3, 4) and the unused types 6, 7
    }
  }

 private:
  bool advance(size_t n) {
    if (n > in_.size() - pos_) return false;
    pos_ += n;
    return true;
  }
  std::string_view in_;
  size_t pos_ = 0;
};

std::optional<std::pair<std::string, std::string>> decode_header(std::string_view bytes) {
  Reader r(bytes);
  std::pair<std::string, std::string> out;
  while (!r.done()) {
    auto key = r.varint();
    if (!key) return std::nullopt;
    const uint64_t field = *key >> 3;
    const unsigned wire = *key & 7;
    if ((field == 1 || field == 2) && wire == 2) {
      auto b = r.bytes();
      if (!b) return std::nullopt;
      (field == 1 ? out.first : out.second) = lossy_utf8(*b);
    } else if (!r.skip(wire)) {
      return std::nullopt;
    }
  }
  return out;
}

void put_varint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

void put_bytes(std::string& out, unsigned field, std::string_view b) {
  out += static_cast<char>(field << 3 | 2);
  put_varint(out, b.size());
  out += b;
}

// Protocol Buffers int32: negative values are sign-extended to 64 bits.
void put_int32(std::string& out, unsigned field, int32_t v) {
  out += static_cast<char>(field << 3);
  put_varint(out, static_cast<uint64_t>(static_cast<int64_t>(v)));
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Decimal digits with an optional "+", within 32 bits unsigned.
std::optional<uint32_t> header_number(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view s = *text;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

}  // namespace

std::optional<FeishuFrame> decode_feishu_frame(std::string_view bytes) {
  Reader r(bytes);
  FeishuFrame f;
  while (!r.done()) {
    auto key = r.varint();
    if (!key) return std::nullopt;
    const uint64_t field = *key >> 3;
    const unsigned wire = *key & 7;
    if (wire == 0 && (field == 1 || field == 3 || field == 4)) {
      auto v = r.varint();
      if (!v) return std::nullopt;
      if (field == 1) f.seq_id = *v;
      else (field == 3 ? f.service : f.method) = static_cast<int32_t>(static_cast<uint32_t>(*v));
    } else if (wire == 2 && (field == 5 || field == 7 || field == 8)) {
      auto b = r.bytes();
      if (!b) return std::nullopt;
      if (field == 5) {
        auto h = decode_header(*b);
        if (!h) return std::nullopt;
        f.headers.push_back(std::move(*h));
      } else if (field == 7) {
        f.payload_type = lossy_utf8(*b);
      } else {
        f.payload = std::string(*b);
      }
    } else if (!r.skip(wire)) {
      return std::nullopt;
    }
  }
  return f;
}

std::string encode_feishu_frame(const FeishuFrame& f) {
  std::string out;
  if (f.seq_id != 0) {
    out += static_cast<char>(1 << 3);
    put_varint(out, f.seq_id);
  }
  if (f.service != 0) put_int32(out, 3, f.service);
  put_int32(out, 4, f.method);
  for (const auto& [k, v] : f.headers) {
    std::string nested;
    put_bytes(nested, 1, k);
    put_bytes(nested, 2, v);
    put_bytes(out, 5, nested);
  }
  if (!f.payload_type.empty()) put_bytes(out, 7, f.payload_type);
  if (!f.payload.empty()) put_bytes(out, 8, f.payload);
  return out;
}

FeishuFrame feishu_ping_frame(int32_t service_id) {
  FeishuFrame f;
  f.service = service_id;
  f.headers = {{"type", "ping"}};
  return f;
}

FeishuFrame feishu_pong_frame(const FeishuFrame& received) {
  FeishuFrame f;
  f.seq_id = received.seq_id;
  f.method = received.method;
  f.headers = {{"type", "pong"}};
  return f;
}

FeishuFrame feishu_ack_payload(const FeishuFrame& received) {
  FeishuFrame f;
  f.seq_id = received.seq_id;
  f.service = received.service;
  f.method = received.method;
  f.payload_type = received.payload_type;
  for (const auto& h : received.headers) {
    if (!ascii_iequal(h.first, "biz_rt")) f.headers.push_back(h);
  }
  f.headers.emplace_back("biz_rt", "0");
  f.payload = R"({"code":200,"headers":null,"data":null})";
  return f;
}

std::optional<std::string> feishu_header(const FeishuFrame& frame, std::string_view name) {
  for (const auto& [k, v] : frame.headers) {
    if (ascii_iequal(k, name)) return v;
  }
  return std::nullopt;
}

FragmentInfo feishu_fragment_info(const FeishuFrame& frame) {
  FragmentInfo info;
  info.message_id = feishu_header(frame, "message_id").value_or("");
  info.sum = std::max<uint32_t>(header_number(feishu_header(frame, "sum")).value_or(1), 1);
  info.seq = header_number(feishu_header(frame, "seq")).value_or(0);
  return info;
}

}  // namespace tw::bots
