// The subscription login of Codex, which reports its state through its exit code.
#pragma once

#include <memory>

#include "drivers/driver/login.h"

namespace tw::codex {

std::shared_ptr<const driver::LoginFamily> make_login();

}  // namespace tw::codex
