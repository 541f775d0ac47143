// The shell's own calls ("plugin:<name>|<command>"): window controls, opener, dialogs,
// process exit and restart, and the updater. They share the wire with the application
// commands but never reach the dispatcher.
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "base/core/core.h"
#include "dispatch/app.h"
#include "shell/shell.h"

namespace tw::shell {

using Json = nlohmann::json;

namespace {

Json arg(const Json& args, std::string_view key) {
  if (args.is_object()) {
    if (auto it = args.find(key); it != args.end()) return *it;
    if (auto opts = args.find("options"); opts != args.end() && opts->is_object()) {
      if (auto it = opts->find(key); it != opts->end()) return *it;
    }
  }
  return nullptr;
}

std::string text_arg(const Json& args, std::string_view key) {
  Json v = arg(args, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

double number_arg(const Json& args, std::string_view key) {
  Json v = arg(args, key);
  return v.is_number() ? v.get<double>() : 0.0;
}

bool flag_arg(const Json& args, std::string_view key) {
  Json v = arg(args, key);
  return v.is_boolean() && v.get<bool>();
}

}  // namespace

const char* app_version() { return TW_VERSION; }

bool handle_plugin_call(PluginHost& host, dispatch::CommandCall& call) {
  if (!call.name.starts_with("plugin:")) return false;
  const std::string name = call.name.substr(7);
  auto ok = [&](Json v = nullptr) { call.reply(true, std::move(v)); };
  auto fail = [&](std::string text) { call.reply(false, std::move(text)); };
  dispatch::WindowControl* window = host.app.window();

  if (name.starts_with("window|")) {
    if (!window) return fail("no window in headless mode"), true;
    std::string op = name.substr(7);
    if (op == "minimize") window->minimize();
    else if (op == "toggle_maximize") window->toggle_maximize();
    else if (op == "close") window->close();
    else if (op == "start_dragging") window->start_dragging();
    else if (op == "request_user_attention")
      window->request_attention(!arg(*call.args, "value").is_null());
    else return fail("command " + call.name + " not found"), true;
    return ok(), true;
  }

  if (name == "webview|create_webview") {
    // Child web views exist for the browser tabs only, and load only what a tab may load.
    std::string url = text_arg(*call.args, "url");
    if (!host.web_view_url_refusal) return fail("bad url: no address check is set up"), true;
    if (auto reason = host.web_view_url_refusal(url)) return fail("bad url: " + *reason), true;
    dispatch::ChildWebViews* views = window ? window->child_web_views() : nullptr;
    if (!views) return fail("no window in headless mode: browser tabs need the desktop window"), true;
    std::string label = text_arg(*call.args, "label");
    if (!label.starts_with("browser-") || label.size() == 8) return fail("a child web view needs a label browser-{tab id}"), true;
    auto error = views->create(label, url, number_arg(*call.args, "x"), number_arg(*call.args, "y"),
                               number_arg(*call.args, "width"), number_arg(*call.args, "height"));
    return (error ? fail(*error) : ok()), true;
  }

  if (name == "opener|open_url" || name == "opener|open_path") {
    std::string target = text_arg(*call.args, name == "opener|open_url" ? "url" : "path");
    if (name == "opener|open_url" && !(target.starts_with("http://") || target.starts_with("https://") ||
                                       target.starts_with("mailto:") || target.starts_with("tel:"))) {
      return fail("refused to open a link that is not http, https, mailto or tel"), true;
    }
    if (target.empty()) return fail("nothing to open"), true;
    return (open_with_system(target) ? ok() : fail("xdg-open could not be started")), true;
  }
  if (name == "opener|reveal_item_in_dir") {
    std::string path = text_arg(*call.args, "path");
    if (path.empty()) return fail("nothing to reveal"), true;
    return (reveal_in_folder(path) ? ok() : fail("the file manager could not be reached")), true;
  }

  if (name == "dialog|open" || name == "dialog|save") {
    dispatch::WindowControl::DialogRequest req;
    req.save = name == "dialog|save";
    req.directory = flag_arg(*call.args, "directory");
    req.multiple = flag_arg(*call.args, "multiple");
    req.title = text_arg(*call.args, "title");
    req.default_path = text_arg(*call.args, "defaultPath");
    auto reply = call.reply;
    bool multiple = req.multiple;
    bool shown = window && window->pick_paths(req, [reply, multiple](std::vector<std::string> chosen) {
      if (chosen.empty()) return reply(true, nullptr);
      if (multiple) return reply(true, Json(chosen));
      reply(true, chosen.front());
    });
    if (!shown) fail("no file dialog in headless mode");
    return true;
  }
  if (name == "dialog|message") {
    // The page shows its own message boxes; the shell has nothing to add.
    return ok(), true;
  }

  if (name == "app|version") return ok(app_version()), true;

  if (name == "process|exit" || name == "process|restart") {
    // Answer first and leave the answer a moment to reach the page: the exit closes every
    // connection.
    ok();
    bool restart = name == "process|restart";
    auto timer = std::make_shared<boost::asio::steady_timer>(host.app.io(), std::chrono::milliseconds(150));
    timer->async_wait([&host, timer, restart](const boost::system::error_code&) { host.request_exit(restart); });
    return true;
  }

  if (name == "updater|check") {
    auto reply = call.reply;
    boost::asio::post(host.app.blocking(), [&host, reply] {
      try {
        auto update = host.updater.check();
        reply(true, update ? Json{{"version", update->version}, {"notes", update->notes}, {"date", update->date}}
                           : Json());
      } catch (const std::exception& e) {
        reply(false, e.what());
      }
    });
    return true;
  }
  if (name == "updater|download_and_install") {
    auto reply = call.reply;
    boost::asio::post(host.app.blocking(), [&host, reply] {
      try {
        host.updater.download_and_install([&host](const Json& progress) {
          host.app.events().emit("plugin:updater|progress", progress);
        });
        reply(true, nullptr);
      } catch (const std::exception& e) {
        reply(false, e.what());
      }
    });
    return true;
  }

  fail("command " + call.name + " not found");
  return true;
}

}  // namespace tw::shell
