// Logins of the four OAuth providers through their agent CLIs: the command each runs
// (words of the row's argument text, its proxy, a fixed environment), login in the wait
// and device-code styles, cancel, logout and the login status, and the small text rules
// that turn CLI output into what the user reads.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dispatch/app.h"
#include "dispatch/dispatcher.h"
#include "drivers/driver/login.h"
#include "platform/process.h"
#include "store/connection.h"
#include "store/enums.h"

namespace tw::oauth_login {

void register_commands(dispatch::Dispatcher& d);

// ---- Which CLI a provider drives

// The family of "claude-oauth", "codex-oauth", "kimi-oauth", "qoder-oauth"; any other id
// fails with Invalid "非 OAuth 原生供应商: {id}".
store::CliKind oauth_cli_kind(std::string_view provider_id);
// "Claude Code", "Codex CLI", "Kimi Code", "Qoder CLI"; "CLI" for any other id.
std::string oauth_cli_display_name(std::string_view provider_id);
// The words of an argument text, split at runs of Unicode white space; no quoting.
std::vector<std::string> split_cli_words(std::string_view text);

// ---- Output text

// Drops ESC-[ control sequences (to their final byte 0x40..0x7E, or to the end when left
// open) and lone ESC bytes.
std::string strip_ansi_codes(std::string_view text);
// The first line that is not blank, trimmed.
std::optional<std::string> next_nonempty_line(std::string_view text);
// The last three non-blank lines of the text without escape sequences, trimmed and
// joined with "\n"; none when there is no such line.
std::optional<std::string> output_tail(std::string_view text);
// The first "https://" address of a line, cut at white space and stripped of trailing
// punctuation; none unless at least 21 bytes remain.
std::optional<std::string> extract_device_url(std::string_view line);

// ---- Status readers

using OAuthStatus = driver::LoginStatus;
nlohmann::json oauth_status_to_json(const OAuthStatus& s);

using OAuthActionResult = driver::LoginOutcome;
nlohmann::json oauth_action_to_json(const OAuthActionResult& r);

// The status command's run as a family reads it.
driver::LoginStatusRun login_status_run(bool exit_ok, std::string_view out, std::string_view err);

// ---- Running the CLIs

// How long each operation may take. The login limits bound the CLI even when the user
// walks away: at the limit its whole process group is killed.
struct OAuthLimits {
  std::chrono::milliseconds wait_login = std::chrono::seconds(300);
  std::chrono::milliseconds device_login = std::chrono::minutes(15);
  std::chrono::milliseconds logout = std::chrono::seconds(15);
  std::chrono::milliseconds status = std::chrono::seconds(15);
  std::chrono::milliseconds usage = std::chrono::seconds(45);
  // The whole exchange with an account usage endpoint, body included.
  std::chrono::milliseconds account_usage = std::chrono::seconds(30);
};

// The prepared, not yet started command of a provider's CLI for one argument text.
// Refusals, in order: "登录命令未配置" (no word), "非 OAuth 原生供应商: {id}", the store's,
// then the executable lookup's.
platform::SpawnOptions oauth_cli_command(dispatch::App& app, store::StoreHandle& db, std::string_view provider_id,
                                         std::string_view args_text);

}  // namespace tw::oauth_login

// ---- Subscription usage

namespace tw::oauth_login {

using OAuthUsage = driver::OAuthUsage;
using UsageWindow = driver::UsageWindow;
nlohmann::json oauth_usage_to_json(const OAuthUsage& u);

}  // namespace tw::oauth_login
