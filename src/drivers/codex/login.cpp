#include "drivers/codex/login.h"

#include "drivers/codex/subscription_usage.h"

namespace tw::codex {

namespace {

class CodexLogin final : public driver::LoginFamily {
 public:
  // The first stderr line is the detail.
  driver::LoginStatus status_from_run(const driver::LoginStatusRun& run) const override {
    if (!run.exit_ok) return {};
    return {true, run.err_line};
  }
  boost::asio::awaitable<std::optional<driver::OAuthUsage>> usage(driver::UsageQuery query) const override {
    co_return co_await codex_usage(std::move(query));
  }
};

}  // namespace

std::shared_ptr<const driver::LoginFamily> make_login() { return std::make_shared<CodexLogin>(); }

}  // namespace tw::codex
