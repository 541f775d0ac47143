// The task enums of the store and their wire names: the texts the columns, the commands
// and the front end share for every enum value.
#pragma once

#include <cstddef>
#include <iterator>
#include <optional>
#include <string_view>

#include "base/json/json.h"

namespace tw::store {

enum class TaskStatus { kIdle, kRunning, kSuccess, kError };
enum class CliKind { kClaude, kCodex, kOpencode, kKimi, kQoder, kHermes, kPi, kDsh };
// The family's product name as messages name it: "Claude Code", "Codex", "OpenCode",
// "Kimi Code", "Qoder", "Hermes", "Pi", "dsh".
std::string_view cli_family_label(CliKind kind);
enum class Model { kFable, kOpus, kSonnet, kHaiku };
enum class Effort { kLow, kMedium, kHigh, kXhigh, kMax, kUltracode };
enum class PermissionMode { kDefault, kPlan, kAcceptEdits, kAuto, kDontAsk, kBypassPermissions };
enum class CodexEffort { kMinimal, kLow, kMedium, kHigh, kXhigh };
enum class CodexApproval { kReadOnly, kAuto, kFullAccess };
enum class OpencodeEffort { kDefault, kMinimal, kLow, kMedium, kHigh, kXhigh };
enum class QoderEffort { kDefault, kLow, kMedium, kHigh, kXhigh, kMax };
enum class PiThinkingLevel { kOff, kMinimal, kLow, kMedium, kHigh, kXhigh, kMax };

template <class E>
struct WireNames;  // WireNames<E>::names: the wire names in declaration order

// Whether `V` is one of its enum's declared enumerators: the compiler prints a declared
// value by its name in the function's signature and any other as a cast of a number.
template <auto V>
constexpr bool declares_enumerator() {
  constexpr std::string_view f = __PRETTY_FUNCTION__;
  constexpr auto at = f.rfind("V = ");
  return at != std::string_view::npos && f[at + 4] != '(';
}

// to_wire indexes the names by the enumerator's value, so an enumerator added without its
// name would read past them: the names must cover the enumerators 0 … n-1 exactly.
#define TW_STORE_WIRE_NAMES(E, ...)                                                              \
  template <>                                                                                    \
  struct WireNames<E> {                                                                          \
    static constexpr std::string_view names[] = {__VA_ARGS__};                                   \
  };                                                                                             \
  static_assert(declares_enumerator<static_cast<E>(std::size(WireNames<E>::names) - 1)>() &&     \
                    !declares_enumerator<static_cast<E>(std::size(WireNames<E>::names))>(),      \
                "every enumerator of " #E " needs its wire name, in declaration order");
TW_STORE_WIRE_NAMES(TaskStatus, "idle", "running", "success", "error")
TW_STORE_WIRE_NAMES(CliKind, "claude", "codex", "opencode", "kimi", "qoder", "hermes", "pi", "dsh")
TW_STORE_WIRE_NAMES(Model, "fable", "opus", "sonnet", "haiku")
TW_STORE_WIRE_NAMES(Effort, "low", "medium", "high", "xhigh", "max", "ultracode")
TW_STORE_WIRE_NAMES(PermissionMode, "default", "plan", "acceptEdits", "auto", "dontAsk",
                    "bypassPermissions")
TW_STORE_WIRE_NAMES(CodexEffort, "minimal", "low", "medium", "high", "xhigh")
TW_STORE_WIRE_NAMES(CodexApproval, "readOnly", "auto", "fullAccess")
TW_STORE_WIRE_NAMES(OpencodeEffort, "default", "minimal", "low", "medium", "high", "xhigh")
TW_STORE_WIRE_NAMES(QoderEffort, "default", "low", "medium", "high", "xhigh", "max")
TW_STORE_WIRE_NAMES(PiThinkingLevel, "off", "minimal", "low", "medium", "high", "xhigh", "max")

template <class E>
std::string_view to_wire(E e) {
  return WireNames<E>::names[static_cast<size_t>(e)];
}
// Exact, case-sensitive; anything else throws json::Error "unknown variant `x`, expected …".
template <class E>
E enum_from_str(std::string_view s) {
  return static_cast<E>(json::variant_from_str(s, WireNames<E>::names));
}
template <class E>
std::optional<E> enum_from_wire(std::string_view s) {
  for (size_t k = 0; k < std::size(WireNames<E>::names); ++k) {
    if (WireNames<E>::names[k] == s) return static_cast<E>(k);
  }
  return std::nullopt;
}
// A string or {"name": null}; errors as json::as_variant.
template <class E>
E enum_from_node(const json::Node& v) {
  return static_cast<E>(json::as_variant(v, WireNames<E>::names));
}

}  // namespace tw::store
