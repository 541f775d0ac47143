// The plugin sub-commands of the agent CLIs: one blocking run with the output captured in
// files, and the checks every argument list puts its values through. Included through
// plugins.h.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw::platform {
class OrphanGuard;
}

namespace tw::plugins {

// A listing that takes longer than this is ended; so is a change past its own limit.
inline constexpr std::chrono::seconds kPluginListTimeout{60};
inline constexpr std::chrono::minutes kPluginChangeTimeout{10};

struct PluginRun {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::optional<std::filesystem::path> cwd;  // none: this process's working folder
  std::chrono::milliseconds timeout = kPluginListTimeout;
  // The child's group is registered with it, so that it ends with TarnWheel.
  std::shared_ptr<platform::OrphanGuard> guard;
};

// Runs the program with standard input from /dev/null, in its own process group, its
// standard output and error in two unlinked temporary files read once after it ended.
// Exit 0: standard output, invalid UTF-8 replaced, untrimmed. Otherwise Internal
// "{stem} {args joined by spaces} failed: {trimmed stderr}". A run past its time-out is
// killed with its whole tree: Internal "{stem} {args} 超过 {n} 秒未完成，已结束". Start
// failures: Io "spawn {program}: {cause}"; the capture files' failures: Io
// "create stdout tempfile: {}" and the like.
std::string run_plugin_cli(const PluginRun& run);

// The program's name in failure texts: the file name without its last extension, "cli"
// when there is none.
std::string plugin_cli_stem(const std::filesystem::path& program);

// A value the caller supplies as one positional argument (a plugin id, scope, marketplace
// source or name). Empty, or starting with "-" (the CLI would read it as an option):
// Invalid "{what}{value}".
std::string positional_arg(std::string_view value, std::string_view what);

// A plugin id and an install scope as positional_arg takes them, with their own texts:
// Invalid "非法的插件 id:{value}" / "非法的安装范围:{value}".
std::string plugin_id_arg(std::string_view id);
std::string plugin_scope_arg(std::string_view scope);

}  // namespace tw::plugins
