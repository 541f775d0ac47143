// The enhanced-memory package's settings file: a forgiving read that falls back to the
// defaults field by field, and a strict write that keeps every key it does not own.
#include <array>

#include <nlohmann/json.hpp>

#include "base/config_files/config_files.h"
#include "base/core/core.h"
#include "drivers/pi/packages.h"

namespace tw::pi {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

namespace {

constexpr std::array<std::string_view, 2> kModes{"policy-only", "legacy-inject"};
constexpr std::array<std::string_view, 4> kStyles{"full", "compact", "custom", "none"};
constexpr std::array<std::string_view, 2> kTransports{"direct", "subprocess"};
constexpr std::array<std::string_view, 3> kStrategies{"auto-consolidate", "fifo-evict", "reject"};
constexpr std::array<std::string_view, 2> kVariants{"legacy", "anchors"};

template <size_t N>
bool accepted(const std::array<std::string_view, N>& values, std::string_view v) {
  for (auto a : values)
    if (a == v) return true;
  return false;
}

// Text fields: only an accepted string replaces the default.
template <size_t N>
void take_choice(const Json& obj, const char* key, const std::array<std::string_view, N>& values, std::string& out) {
  auto it = obj.find(key);
  if (it != obj.end() && it->is_string() && accepted(values, it->get_ref<const std::string&>())) out = it->get<std::string>();
}

void take_u32(const Json& obj, const char* key, uint32_t& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return;
  if (it->is_number_unsigned() || (it->is_number_integer() && it->get<int64_t>() >= 0)) {
    uint64_t v = it->is_number_unsigned() ? it->get<uint64_t>() : static_cast<uint64_t>(it->get<int64_t>());
    if (v <= 0xFFFFFFFFull) out = static_cast<uint32_t>(v);
  }
}

void take_bool(const Json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it != obj.end() && it->is_boolean()) out = it->get<bool>();
}

}  // namespace

PiMemoryConfig pi_memory_config_default() { return {}; }

OJson pi_memory_config_json(const PiMemoryConfig& c) {
  OJson o = OJson::object();
  o["memoryMode"] = c.memory_mode;
  o["memoryPolicyStyle"] = c.memory_policy_style;
  o["memoryCharLimit"] = c.memory_char_limit;
  o["userCharLimit"] = c.user_char_limit;
  o["projectCharLimit"] = c.project_char_limit;
  o["reviewEnabled"] = c.review_enabled;
  o["reviewTransport"] = c.review_transport;
  o["nudgeInterval"] = c.nudge_interval;
  o["nudgeToolCalls"] = c.nudge_tool_calls;
  o["correctionDetection"] = c.correction_detection;
  o["memoryOverflowStrategy"] = c.memory_overflow_strategy;
  o["flushOnCompact"] = c.flush_on_compact;
  o["flushOnShutdown"] = c.flush_on_shutdown;
  o["flushMinTurns"] = c.flush_min_turns;
  o["sessionSearchVariant"] = c.session_search_variant;
  return o;
}

PiMemoryConfig pi_memory_config_from_json(const Json& value) {
  if (!value.is_object()) throw AppError::invalid("invalid type: " + std::string(value.type_name()) + ", expected struct PiMemoryConfig");
  auto field = [&](const char* key) -> const Json& {
    auto it = value.find(key);
    if (it == value.end()) throw AppError::invalid(std::string("missing field `") + key + "`");
    return *it;
  };
  auto text = [&](const char* key) {
    const Json& v = field(key);
    if (!v.is_string()) throw AppError::invalid(std::string("invalid type for `") + key + "`, expected a string");
    return v.get<std::string>();
  };
  auto flag = [&](const char* key) {
    const Json& v = field(key);
    if (!v.is_boolean()) throw AppError::invalid(std::string("invalid type for `") + key + "`, expected a boolean");
    return v.get<bool>();
  };
  auto u32 = [&](const char* key) -> uint32_t {
    const Json& v = field(key);
    bool ok = v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0);
    if (ok) {
      uint64_t n = v.is_number_unsigned() ? v.get<uint64_t>() : static_cast<uint64_t>(v.get<int64_t>());
      if (n <= 0xFFFFFFFFull) return static_cast<uint32_t>(n);
    }
    throw AppError::invalid(std::string("invalid value for `") + key + "`, expected u32");
  };
  PiMemoryConfig c;
  c.memory_mode = text("memoryMode");
  c.memory_policy_style = text("memoryPolicyStyle");
  c.memory_char_limit = u32("memoryCharLimit");
  c.user_char_limit = u32("userCharLimit");
  c.project_char_limit = u32("projectCharLimit");
  c.review_enabled = flag("reviewEnabled");
  c.review_transport = text("reviewTransport");
  c.nudge_interval = u32("nudgeInterval");
  c.nudge_tool_calls = u32("nudgeToolCalls");
  c.correction_detection = flag("correctionDetection");
  c.memory_overflow_strategy = text("memoryOverflowStrategy");
  c.flush_on_compact = flag("flushOnCompact");
  c.flush_on_shutdown = flag("flushOnShutdown");
  c.flush_min_turns = u32("flushMinTurns");
  c.session_search_variant = text("sessionSearchVariant");
  return c;
}

PiMemoryConfig read_pi_memory_config(const std::filesystem::path& path) {
  Json obj = config_files::read_json_file(path);
  PiMemoryConfig c;
  take_choice(obj, "memoryMode", kModes, c.memory_mode);
  take_choice(obj, "memoryPolicyStyle", kStyles, c.memory_policy_style);
  take_u32(obj, "memoryCharLimit", c.memory_char_limit);
  take_u32(obj, "userCharLimit", c.user_char_limit);
  take_u32(obj, "projectCharLimit", c.project_char_limit);
  take_bool(obj, "reviewEnabled", c.review_enabled);
  take_choice(obj, "reviewTransport", kTransports, c.review_transport);
  take_u32(obj, "nudgeInterval", c.nudge_interval);
  take_u32(obj, "nudgeToolCalls", c.nudge_tool_calls);
  take_bool(obj, "correctionDetection", c.correction_detection);
  take_choice(obj, "memoryOverflowStrategy", kStrategies, c.memory_overflow_strategy);
  take_bool(obj, "flushOnCompact", c.flush_on_compact);
  take_bool(obj, "flushOnShutdown", c.flush_on_shutdown);
  take_u32(obj, "flushMinTurns", c.flush_min_turns);
  if (auto it = obj.find("sessionSearch"); it != obj.end() && it->is_object()) {
    take_choice(*it, "variant", kVariants, c.session_search_variant);
  }
  return c;
}

void write_pi_memory_config(const std::filesystem::path& path, const PiMemoryConfig& c) {
  auto choice = [](std::string_view key, std::string_view value, bool ok) {
    if (!ok) throw AppError::invalid(std::string(key) + " 不支持值 " + std::string(value));
  };
  choice("memoryMode", c.memory_mode, accepted(kModes, c.memory_mode));
  choice("memoryPolicyStyle", c.memory_policy_style, accepted(kStyles, c.memory_policy_style));
  choice("reviewTransport", c.review_transport, accepted(kTransports, c.review_transport));
  choice("memoryOverflowStrategy", c.memory_overflow_strategy, accepted(kStrategies, c.memory_overflow_strategy));
  choice("sessionSearch.variant", c.session_search_variant, accepted(kVariants, c.session_search_variant));
  auto limit = [](std::string_view key, uint32_t v) {
    if (v < 1 || v > 1000000) throw AppError::invalid(std::string(key) + " 必须在 1 到 1000000 之间");
  };
  limit("memoryCharLimit", c.memory_char_limit);
  limit("userCharLimit", c.user_char_limit);
  limit("projectCharLimit", c.project_char_limit);
  // Another edit of the same file in this process (a second save) waits for this one.
  config_files::with_file_edit_lock(path, [&] {
    Json obj = config_files::read_json_file(path);
    obj["memoryMode"] = c.memory_mode;
    obj["memoryPolicyStyle"] = c.memory_policy_style;
    obj["memoryCharLimit"] = c.memory_char_limit;
    obj["userCharLimit"] = c.user_char_limit;
    obj["projectCharLimit"] = c.project_char_limit;
    obj["reviewEnabled"] = c.review_enabled;
    obj["reviewTransport"] = c.review_transport;
    obj["nudgeInterval"] = c.nudge_interval;
    obj["nudgeToolCalls"] = c.nudge_tool_calls;
    obj["correctionDetection"] = c.correction_detection;
    obj["memoryOverflowStrategy"] = c.memory_overflow_strategy;
    obj["autoConsolidate"] = c.memory_overflow_strategy == "auto-consolidate";
    obj["flushOnCompact"] = c.flush_on_compact;
    obj["flushOnShutdown"] = c.flush_on_shutdown;
    obj["flushMinTurns"] = c.flush_min_turns;
    obj["sessionSearch"] = Json{{"variant", c.session_search_variant}};
    config_files::write_json_file(path, obj);
  });
}

}  // namespace tw::pi
