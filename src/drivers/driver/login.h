// What the subscription login commands ask of a family whose CLI logs in to its provider:
// the login's style, how the family reads its login state, and a logout that needs no CLI.
// src/app/ registers each such family at set-up; a family without an entry has no login.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/asio_fwd.h"
#include "dispatch/app.h"
#include "drivers/driver/subscription_usage.h"
#include "platform/process.h"
#include "store/enums.h"

namespace tw::driver {

struct LoginStatus {
  bool logged_in = false;
  std::optional<std::string> detail;
  bool operator==(const LoginStatus&) const = default;
};

struct LoginOutcome {
  bool ok = false;
  std::optional<std::string> message;
  bool operator==(const LoginOutcome&) const = default;
};

// A finished run of the status command.
struct LoginStatusRun {
  bool exit_ok = false;
  std::string_view out;
  // The first non-blank line of standard error without escape sequences, trimmed.
  std::optional<std::string> err_line;
};

class LoginFamily {
 public:
  virtual ~LoginFamily() = default;
  // The CLI prints an address for the user to open and waits for the browser, instead of
  // logging in on its own.
  virtual bool device_code_login() const { return false; }
  // The login state read from the family's own files, without its CLI; none when the
  // status command must run.
  virtual std::optional<LoginStatus> status_without_cli() const { return std::nullopt; }
  // The login state the status command reported.
  virtual LoginStatus status_from_run(const LoginStatusRun& run) const = 0;
  // Logs out by removing the family's own files; none when the logout command runs.
  virtual std::optional<LoginOutcome> logout_without_cli() const { return std::nullopt; }
  // Subscription usage: the windows of one query, which never fails; none when the family
  // has no usage query.
  virtual Awaitable<std::optional<OAuthUsage>> usage(UsageQuery query) const;
};

// The fixed variables every login, logout, status and usage CLI runs with, whatever its
// family: they keep the CLIs from updating themselves and from calling home on the side.
void set_login_cli_environment(platform::Environment& env);

// Filled once at set-up, before the first command; then only read.
class LoginFamilies {
 public:
  void add(store::CliKind family, std::shared_ptr<const LoginFamily> login);
  // The family's login; null when none was registered.
  std::shared_ptr<const LoginFamily> find(store::CliKind family) const;

 private:
  std::map<store::CliKind, std::shared_ptr<const LoginFamily>> logins_;
};

// The app's logins, made and managed on first use (set-up only).
LoginFamilies& login_families(dispatch::App& app);
// The family's login from the app's logins; null without them or an entry.
std::shared_ptr<const LoginFamily> find_login(dispatch::App& app, store::CliKind family);

}  // namespace tw::driver
