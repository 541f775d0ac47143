#include "drivers/driver/login.h"

namespace tw::driver {

void LoginFamilies::add(store::CliKind family, std::shared_ptr<const LoginFamily> login) {
  logins_[family] = std::move(login);
}

std::shared_ptr<const LoginFamily> LoginFamilies::find(store::CliKind family) const {
  auto it = logins_.find(family);
  return it == logins_.end() ? nullptr : it->second;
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
