// The browser_* commands: short synchronous calls that find the tab's child web view by
// label and hand it one operation.
#include <chrono>
#include <map>
#include <mutex>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "base/core/core.h"
#include "features/browser_tabs/browser_tabs.h"

namespace tw::browser_tabs {

namespace {

using dispatch::Args;
using dispatch::ChildWebViews;
using dispatch::Json;
using dispatch::SyncBody;

ChildWebViews* views_of(dispatch::App& app) {
  dispatch::WindowControl* window = app.window();
  return window ? window->child_web_views() : nullptr;
}

// The tab's view exists: answers the views and its label, or throws the command's error.
std::pair<ChildWebViews*, std::string> find(dispatch::App& app, const std::string& tab_id) {
  ChildWebViews* views = views_of(app);
  if (!views) throw std::runtime_error("no webview for tab " + tab_id + ": there is no window in headless mode");
  std::string label = webview_label(tab_id);
  if (!views->exists(label)) throw std::runtime_error("no webview for tab " + tab_id);
  return {views, std::move(label)};
}

void check(const std::optional<std::string>& error) {
  if (error) throw std::runtime_error(*error);
}

// A command that evaluates one fixed script in the tab.
void on_eval(dispatch::Dispatcher& d, std::string_view name, std::string script) {
  d.on_sync(name, [script](Args& a) -> SyncBody {
    std::string tab = a.text("tabId");
    dispatch::App& app = a.app();
    return [&app, tab, script]() -> dispatch::Reply {
      auto [views, label] = find(app, tab);
      check(views->eval(label, script));
      return nullptr;
    };
  });
}

// Putting the page's fragment back runs in the page after browser_pull has answered, so a
// pull that comes quickly after may still read the message it took. Each tab's last taken
// address is kept a moment so that the same message is not answered twice.
class TakenMessages {
 public:
  static constexpr auto kHold = std::chrono::seconds(2);

  bool taken_just_now(const std::string& label, const std::string& url) {
    std::lock_guard lock(mu_);
    auto it = taken_.find(label);
    return it != taken_.end() && it->second.url == url && std::chrono::steady_clock::now() - it->second.at < kHold;
  }
  void remember(const std::string& label, const std::string& url) {
    std::lock_guard lock(mu_);
    if (taken_.size() > 256) taken_.clear();
    taken_[label] = {url, std::chrono::steady_clock::now()};
  }

 private:
  struct Taken {
    std::string url;
    std::chrono::steady_clock::time_point at;
  };
  std::mutex mu_;
  std::map<std::string, Taken> taken_;
};

TakenMessages& taken_messages() {
  static TakenMessages taken;
  return taken;
}

}  // namespace

void register_commands(dispatch::Dispatcher& d) {
  d.on_sync("browser_navigate", [](Args& a) -> SyncBody {
    std::string tab = a.text("tabId");
    std::string url = a.text("url");
    dispatch::App& app = a.app();
    return [&app, tab, url]() -> dispatch::Reply {
      auto [views, label] = find(app, tab);
      check_navigable_url(url);
      check(views->navigate(label, url));
      return nullptr;
    };
  });
  on_eval(d, "browser_back", "history.back()");
  on_eval(d, "browser_forward", "history.forward()");
  on_eval(d, "browser_reload", "location.reload()");
  on_eval(d, "browser_stop", "window.stop()");
  on_eval(d, "browser_inject", std::string(page_channel_script()));

  d.on_sync("browser_set_select_mode", [](Args& a) -> SyncBody {
    std::string tab = a.text("tabId");
    bool on = a.flag("on");
    dispatch::App& app = a.app();
    return [&app, tab, on]() -> dispatch::Reply {
      auto [views, label] = find(app, tab);
      std::string script = on ? std::string(page_channel_script()) + "\nwindow.__tw_setSelect && window.__tw_setSelect(true);"
                              : "window.__tw_setSelect && window.__tw_setSelect(false);";
      check(views->eval(label, script));
      return nullptr;
    };
  });

  d.on_sync("browser_set_visible", [](Args& a) -> SyncBody {
    std::string tab = a.text("tabId");
    bool visible = a.flag("visible");
    double x = a.number("x"), y = a.number("y"), width = a.number("width"), height = a.number("height");
    dispatch::App& app = a.app();
    return [&app, tab, visible, x, y, width, height]() -> dispatch::Reply {
      auto [views, label] = find(app, tab);
      if (visible) {
        check(views->set_position(label, x, y));
        check(views->set_size(label, width, height));
      } else {
        check(views->set_size(label, 0, 0));
      }
      return nullptr;
    };
  });

  d.on_sync("browser_open_devtools", [](Args& a) -> SyncBody {
    std::string tab = a.text("tabId");
    dispatch::App& app = a.app();
    return [&app, tab]() -> dispatch::Reply {
      auto [views, label] = find(app, tab);
      check(views->open_devtools(label));
      return nullptr;
    };
  });

  d.on_sync("browser_close", [](Args& a) -> SyncBody {
    std::string tab = a.text("tabId");
    dispatch::App& app = a.app();
    return [&app, tab]() -> dispatch::Reply {
      // A tab that is already gone, or a close that fails, leaves nothing to report.
      if (ChildWebViews* views = views_of(app)) {
        std::string label = webview_label(tab);
        if (views->exists(label)) {
          if (auto error = views->close(label)) log_line("[browser]", "close " + label + " failed: " + *error);
        }
      }
      return nullptr;
    };
  });

  d.on_sync("browser_pull", [](Args& a) -> SyncBody {
    std::string tab = a.text("tabId");
    dispatch::App& app = a.app();
    return [&app, tab]() -> dispatch::Reply {
      ChildWebViews* views = views_of(app);
      if (!views) return nullptr;
      std::string label = webview_label(tab);
      std::optional<std::string> url = views->url(label);
      if (!url) return nullptr;
      // Nothing new yet: the address still holds the message just taken, not the page's own.
      if (taken_messages().taken_just_now(label, *url)) return nullptr;
      PullResult got = read_channel(*url);
      if (got.from_channel) taken_messages().remember(label, *url);
      // Putting the page's fragment back may fail when the page is gone; the message
      // is taken all the same.
      if (got.from_channel) (void)views->eval(label, std::string(kRestoreFragmentScript));
      return Json(std::move(got.message));
    };
  });
}

}  // namespace tw::browser_tabs
