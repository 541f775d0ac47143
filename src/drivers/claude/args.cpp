// Command lines of the long-lived stream-JSON session.
#include "drivers/claude/wire.h"

namespace tw::claude {

std::string qoder_context_window_text(uint64_t n) {
  constexpr uint64_t kMiB = 1048576;
  constexpr uint64_t kKiB = 1024;
  // MiB first: 1048576 is also a multiple of 1024 but means one million.
  if (n % kMiB == 0) return std::to_string(n / kMiB * 1000000);
  if (n % kKiB == 0) return std::to_string(n / kKiB * 1000);
  return std::to_string(n);
}

std::vector<std::string> build_claude_args(bool qoder, std::string_view model, PermissionMode mode,
                                           const std::optional<std::string>& qoder_effort,
                                           std::optional<uint64_t> context_window,
                                           const std::optional<std::string>& session_id) {
  std::vector<std::string> args = {"-p",
                                   "--model",
                                   std::string(model),
                                   "--permission-mode",
                                   std::string(store::to_wire(mode)),
                                   "--output-format",
                                   "stream-json",
                                   "--input-format",
                                   "stream-json",
                                   "--include-partial-messages",
                                   "--permission-prompt-tool",
                                   "stdio",
                                   "--replay-user-messages"};
  if (!qoder) {
    args.push_back("--verbose");
  } else {
    if (qoder_effort) {
      args.push_back("--reasoning-effort");
      args.push_back(*qoder_effort);
    }
    if (context_window) {
      args.push_back("--context-window");
      args.push_back(qoder_context_window_text(*context_window));
    }
  }
  // One argument: an id the CLI did not write itself (an imported session's) cannot read
  // as an option of its own.
  if (session_id) args.push_back("--resume=" + *session_id);
  return args;
}

}  // namespace tw::claude
