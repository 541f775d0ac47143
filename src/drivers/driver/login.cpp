#include "drivers/driver/login.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace tw::driver {

void LoginFamilies::add(store::CliKind family, std::shared_ptr<const LoginFamily> login) {
  logins_[family] = std::move(login);
}

std::shared_ptr<const LoginFamily> LoginFamilies::find(store::CliKind family) const {
  auto it = logins_.find(family);
  return it == logins_.end() ? nullptr : it->second;
}

boost::asio::awaitable<std::optional<OAuthUsage>> LoginFamily::usage(UsageQuery) const { co_return std::nullopt; }

void set_login_cli_environment(platform::Environment& env) {
  env.set("DISABLE_AUTOUPDATER", "1");
  env.set("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1");
}

LoginFamilies& login_families(dispatch::App& app) {
  auto l = app.try_state<LoginFamilies>();
  if (!l) {
    l = std::make_shared<LoginFamilies>();
    app.manage(l);
  }
  return *l;
}

std::shared_ptr<const LoginFamily> find_login(dispatch::App& app, store::CliKind family) {
  auto l = app.try_state<LoginFamilies>();
  return l ? l->find(family) : nullptr;
}

}  // namespace tw::driver
