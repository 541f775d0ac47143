#include "features/keepalive/keepalive.h"

#include <fcntl.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include "base/core/core.h"
#include "dispatch/state.h"
#include "platform/sd_bus.h"
#include "store/settings.h"

namespace tw::keepalive {

void KeepAlive::set_enabled_state(bool enabled) {
  std::lock_guard lock(mu_);
  enabled_ = enabled;
  apply();
}

void KeepAlive::set_activity(bool bots, bool active) {
  std::lock_guard lock(mu_);
  (bots ? bots_active_ : relay_active_) = active;
  apply();
}

bool KeepAlive::holding() const {
  std::lock_guard lock(mu_);
  return request_ != nullptr;
}

void KeepAlive::apply() {
  if (enabled_ && (relay_active_ || bots_active_)) {
    if (request_) return;
    request_ = backend_->acquire(kReason);
    if (!request_) {
      log_line("[keepalive]", "PowerCreateRequest 失败,息屏保活不生效(下次状态变化重试)");
      return;
    }
    log_line("[keepalive]", "已声明系统保活(息屏不睡眠)");
  } else if (request_) {
    request_.reset();
    log_line("[keepalive]", "已释放系统保活声明");
  }
}

namespace {

// logind's Inhibit answers a file descriptor; the lock lasts while it is open.
class InhibitLock : public PowerBackend::Request {
 public:
  explicit InhibitLock(int fd) : fd_(fd) {}
  ~InhibitLock() override { ::close(fd_); }

 private:
  int fd_;
};

class LogindBackend : public PowerBackend {
 public:
  std::unique_ptr<Request> acquire(std::string_view reason) override {
    sd_bus* bus = nullptr;
    int r = sd_bus_open_system(&bus);
    if (r < 0) return nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    std::string why(reason);
    // "sleep" only: the display may still turn off, the system does not suspend.
    r = sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                           "org.freedesktop.login1.Manager", "Inhibit", &error, &reply, "ssss",
                           "sleep", "TarnWheel", why.c_str(), "block");
    std::unique_ptr<Request> out;
    if (r >= 0) {
      int fd = -1;
      if (sd_bus_message_read(reply, "h", &fd) >= 0 && fd >= 0) {
        int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
        if (own >= 0) out = std::make_unique<InhibitLock>(own);
      }
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_flush_close_unref(bus);
    return out;
  }
};

}  // namespace

std::unique_ptr<PowerBackend> make_logind_backend() { return std::make_unique<LogindBackend>(); }

void register_commands(dispatch::Dispatcher& d) {
  d.on_sync("keepalive_get_enabled", [](dispatch::Args& a) -> dispatch::SyncBody {
    auto st = a.state_ptr<state::AppState>("app");
    return [st] { return nlohmann::json(store::get_keepalive_on_screen_off(*st->db->lock())); };
  });
  d.on_sync("keepalive_set_enabled", [](dispatch::Args& a) -> dispatch::SyncBody {
    bool enabled = a.flag("enabled");
    auto st = a.state_ptr<state::AppState>("app");
    auto keep = a.state_ptr<KeepAlive>("app");
    return [st, keep, enabled]() -> nlohmann::json {
      {
        auto guard = st->db->lock();
        store::set_keepalive_on_screen_off(*guard, enabled);
      }  // the store lock is released before the keep-alive lock is taken
      keep->set_enabled_state(enabled);
      return nullptr;
    };
  });
}

}  // namespace tw::keepalive
