// The RPC channel to a Pi process as bytes: the protocol constants shared with the bridge
// extension, line framing, the bridge handshake check and the answer lines written to
// Pi's extension UI prompts. Pure functions; everything returned is the caller's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "session/display_event.h"
#include "session/history_entry.h"
#include "session/nested_records.h"
#include "session/segments.h"
#include "store/enums.h"

namespace tw::pi {

using Json = nlohmann::json;
using session::DisplayEvent;

// ---------------------------------------------------------------------------------------
// Protocol constants shared with the bridge extension

inline constexpr std::string_view kHandshakePrefix = "__TARNWHEL_PI_BRIDGE_HANDSHAKE_V1__";
inline constexpr std::string_view kSubAgentPrefix = "__TARNWHEL_PI_SUBAGENT_V1__";
inline constexpr std::string_view kPermissionTitle = "__TARNWHEL_PI_PERMISSION_V1__";
inline constexpr std::string_view kQuestionTitle = "__TARNWHEL_PI_ASK_USER_QUESTION_V1__";
inline constexpr size_t kMaxLineBytes = 16777216;

// ---------------------------------------------------------------------------------------
// Line framing

// Compact JSON (keys in byte order), invalid UTF-8 replaced, one line feed.
std::string pi_rpc_line(const Json& command);

// One decoded line: the value, or the line (invalid UTF-8 replaced) with the parser's text.
struct PiLineError {
  std::string line;
  std::string error;
};
using PiLine = std::variant<Json, PiLineError>;
PiLine parse_pi_line(std::string_view bytes);

// Cuts a byte stream into lines; a line (or an unterminated rest) over the limit fails
// the whole push with AppError "Pi RPC 单行超过 16777216 字节" and empties the buffer.
class PiLineDecoder {
 public:
  explicit PiLineDecoder(size_t limit = kMaxLineBytes) : limit_(limit) {}
  std::vector<PiLine> push(std::string_view bytes);

 private:
  std::string buf_;
  size_t limit_;
};

// ---------------------------------------------------------------------------------------
// The bridge handshake

struct BridgeReport {
  std::string protocol;
  int64_t version = 0;
  std::string bridge_version;
  std::vector<std::string> capabilities;
};
// Empty when the bridge is acceptable, else the refusal text.
std::optional<std::string> check_pi_bridge_handshake(const BridgeReport& report);

// ---------------------------------------------------------------------------------------
// Extension UI answers

enum class UiKind { kPermission, kQuestion };
// What the time-out writes: a refused permission, a cancelled question.
Json pi_automatic_ui_answer(std::string_view request_id, UiKind kind);
// The window's closing event of a prompt nobody answered.
DisplayEvent pi_ui_dismissal_event(std::string_view request_id, UiKind kind);

// The user's answers as "extension_ui_response" lines. Only `allow` confirms a permission.
Json pi_permission_answer(const std::string& request_id, bool allow);
Json pi_question_answer(const std::string& request_id, const Json& answers);
Json pi_discuss_answer(const std::string& request_id, const Json& selected);

std::string_view permission_mode_name(store::PermissionMode mode);
std::string_view thinking_level_name(store::PiThinkingLevel level);

}  // namespace tw::pi
