// Where a child's or a download's proxy comes from: the desktop's proxy settings (GNOME's
// GSettings stand in for the Windows registry), then the proxy variables of this process.
// The desktop's settings are kept by one thread of their own, which reads them once and
// again whenever GSettings reports a change: GSettings and the dconf worker under it are
// not to be driven from whichever runtime thread sends a turn, and a send need not pay
// for a reading. A change still takes effect at the next spawn.
#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/core/core.h"
#include "base/text/text.h"
#include "features/deps/deps.h"
#include "platform/folders.h"

namespace tw::deps {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::optional<std::string> join_entries(std::string_view text, std::string_view separators, bool drop_local) {
  std::string out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find_first_of(separators, start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view entry = helpers::trim_ascii(text.substr(start, end - start));
    if (!entry.empty() && !(drop_local && iequals(entry, "<local>"))) {
      if (!out.empty()) out += ',';
      out += entry;
    }
    start = end + 1;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// GIO is opened when the desktop's settings are first read, not by the loader at every
// start: it and the GLib libraries under it cost the start a few milliseconds, and only a
// launch that needs a proxy reads them. Without the library there are no desktop
// settings, as on a desktop without the schema.
struct Gio {
  GSettingsSchemaSource* (*schema_source_get_default)() = nullptr;
  GSettingsSchema* (*schema_source_lookup)(GSettingsSchemaSource*, const gchar*, gboolean) = nullptr;
  void (*schema_unref)(GSettingsSchema*) = nullptr;
  GSettings* (*settings_new)(const gchar*) = nullptr;
  gchar* (*get_string)(GSettings*, const gchar*) = nullptr;
  gchar** (*get_strv)(GSettings*, const gchar*) = nullptr;
  gint (*get_int)(GSettings*, const gchar*) = nullptr;
  void (*free)(gpointer) = nullptr;
  void (*strfreev)(gchar**) = nullptr;
  void (*object_unref)(gpointer) = nullptr;
  GMainContext* (*main_context_new)() = nullptr;
  void (*main_context_push_thread_default)(GMainContext*) = nullptr;
  GMainLoop* (*main_loop_new)(GMainContext*, gboolean) = nullptr;
  void (*main_loop_run)(GMainLoop*) = nullptr;
  gulong (*signal_connect_data)(gpointer, const gchar*, GCallback, gpointer, GClosureNotify, GConnectFlags) = nullptr;
  bool ok = false;
};

const Gio& gio() {
  static Gio g;
  static std::once_flag once;
  std::call_once(once, [] {
    std::string why;
    void* lib = open_library("libgio-2.0.so.0", why);
    if (!lib) {
      log_line("[proxy]", "cannot load GIO, no desktop proxy settings: " + why);
      return;
    }
    // GIO's own functions and its GLib dependencies' are found through it.
    g.ok = bind_symbol(lib, "g_settings_schema_source_get_default", g.schema_source_get_default) &&
           bind_symbol(lib, "g_settings_schema_source_lookup", g.schema_source_lookup) &&
           bind_symbol(lib, "g_settings_schema_unref", g.schema_unref) &&
           bind_symbol(lib, "g_settings_new", g.settings_new) &&
           bind_symbol(lib, "g_settings_get_string", g.get_string) &&
           bind_symbol(lib, "g_settings_get_strv", g.get_strv) &&
           bind_symbol(lib, "g_settings_get_int", g.get_int) &&
           bind_symbol(lib, "g_free", g.free) &&
           bind_symbol(lib, "g_strfreev", g.strfreev) &&
           bind_symbol(lib, "g_object_unref", g.object_unref) &&
           bind_symbol(lib, "g_main_context_new", g.main_context_new) &&
           bind_symbol(lib, "g_main_context_push_thread_default", g.main_context_push_thread_default) &&
           bind_symbol(lib, "g_main_loop_new", g.main_loop_new) &&
           bind_symbol(lib, "g_main_loop_run", g.main_loop_run) &&
           bind_symbol(lib, "g_signal_connect_data", g.signal_connect_data);
    if (!g.ok) log_line("[proxy]", "cannot load GIO, no desktop proxy settings: a function is missing");
  });
  return g;
}

// One GSettings object, or none when its schema is not installed (g_settings_new would
// abort the process).
GSettings* open_settings(const char* schema_id) {
  if (!gio().ok) return nullptr;
  GSettingsSchemaSource* source = gio().schema_source_get_default();
  if (!source) return nullptr;
  GSettingsSchema* schema = gio().schema_source_lookup(source, schema_id, TRUE);
  if (!schema) return nullptr;
  gio().schema_unref(schema);
  return gio().settings_new(schema_id);
}

std::string settings_text(GSettings* s, const char* key) {
  gchar* v = gio().get_string(s, key);
  std::string out = v ? v : "";
  gio().free(v);
  return out;
}

// One reading through settings objects that are already open (any may be null).
std::optional<SystemProxySettings> read_settings(GSettings* root, GSettings* const (&protocols)[2]) {
  if (!root) return std::nullopt;
  SystemProxySettings out;
  out.enabled = settings_text(root, "mode") == "manual";
  gchar** ignore = gio().get_strv(root, "ignore-hosts");
  for (gchar** p = ignore; p && *p; ++p) {
    if (!out.bypass.empty()) out.bypass += ',';
    out.bypass += *p;
  }
  gio().strfreev(ignore);
  // The http settings are the ones "use the same proxy for all protocols" fills in.
  for (GSettings* s : protocols) {
    if (!s) continue;
    std::string host = settings_text(s, "host");
    int port = gio().get_int(s, "port");
    if (helpers::trim_ascii(host).empty()) continue;
    if (port <= 0 || port > 65535) return std::nullopt;
    out.host = std::move(host);
    out.port = static_cast<uint16_t>(port);
    return out;
  }
  return out;
}

// The thread that keeps the desktop's settings: it opens them on a main context of its own,
// reads them, and runs that context, where GSettings delivers its "changed" signals.
class DesktopProxy {
 public:
  static DesktopProxy& get() {
    static auto* d = new DesktopProxy;  // never destroyed: its thread runs as long as the process
    return *d;
  }

  std::optional<SystemProxySettings> current() {
    std::unique_lock lock(mu_);
    // The first reading is waited for, within a bound: a desktop that does not answer
    // counts as no setting, as a failed reading does.
    ready_cv_.wait_for(lock, std::chrono::seconds(2), [&] { return ready_; });
    return value_;
  }
  std::size_t readings() const { return readings_.load(); }

 private:
  DesktopProxy() {
    try {
      std::thread([this] { run(); }).detach();
    } catch (const std::system_error& e) {
      log_line("[proxy]", std::string("no thread for the desktop proxy settings: ") + e.what());
      publish(std::nullopt);
    }
  }

  void publish(std::optional<SystemProxySettings> v) {
    std::lock_guard lock(mu_);
    value_ = std::move(v);
    ready_ = true;
    ready_cv_.notify_all();
  }

  void reread() {
    readings_.fetch_add(1);
    publish(read_settings(root_, protocols_));
  }

  static void on_changed(GSettings*, gchar*, gpointer self) { static_cast<DesktopProxy*>(self)->reread(); }

  void run() {
    if (!gio().ok) {
      publish(std::nullopt);
      return;
    }
    GMainContext* context = gio().main_context_new();
    gio().main_context_push_thread_default(context);
    // Opened after the push: their signals come to this thread's context.
    root_ = open_settings("org.gnome.system.proxy");
    protocols_[0] = root_ ? open_settings("org.gnome.system.proxy.http") : nullptr;
    protocols_[1] = root_ ? open_settings("org.gnome.system.proxy.https") : nullptr;
    reread();
    if (!root_) return;  // no schema: nothing can change either
    for (GSettings* s : {root_, protocols_[0], protocols_[1]}) {
      if (s) gio().signal_connect_data(s, "changed", G_CALLBACK(&DesktopProxy::on_changed), this, nullptr, GConnectFlags(0));
    }
    gio().main_loop_run(gio().main_loop_new(context, FALSE));
  }

  std::mutex mu_;
  std::condition_variable ready_cv_;
  bool ready_ = false;
  std::optional<SystemProxySettings> value_;
  std::atomic<std::size_t> readings_{0};
  // Touched on the keeper's thread only.
  GSettings* root_ = nullptr;
  GSettings* protocols_[2] = {nullptr, nullptr};
};

}  // namespace

std::optional<SystemProxySettings> desktop_proxy_settings() { return DesktopProxy::get().current(); }

std::size_t desktop_proxy_readings() { return DesktopProxy::get().readings(); }

std::optional<SystemProxySettings> read_gnome_proxy_settings() {
  GSettings* root = open_settings("org.gnome.system.proxy");
  if (!root) return std::nullopt;
  GSettings* const protocols[2] = {open_settings("org.gnome.system.proxy.http"),
                                   open_settings("org.gnome.system.proxy.https")};
  auto out = read_settings(root, protocols);
  for (GSettings* s : {root, protocols[0], protocols[1]}) {
    if (s) gio().object_unref(s);
  }
  return out;
}

std::optional<std::string> system_bypass_hosts(std::string_view text) { return join_entries(text, ";,", true); }

std::optional<std::string> normalize_no_proxy_list(std::string_view text) { return join_entries(text, ",", false); }

std::optional<ProxyEnv> system_proxy_env(const SystemProxySettings& settings) {
  std::string_view host = helpers::trim_ascii(settings.host);
  if (!settings.enabled || host.empty()) return std::nullopt;
  std::string h(host);
  if (h.find(':') != std::string::npos && h.front() != '[') h = "[" + h + "]";
  ProxyEnv env;
  env.url = "http://" + h + ":" + std::to_string(settings.port);
  env.extra_no_proxy = system_bypass_hosts(settings.bypass);
  return env;
}

ProxyUrlCheck validate_proxy_url(std::string_view text) {
  std::string_view t = helpers::trim_ascii(text);
  if (t.empty()) return {true, std::nullopt, {}};
  size_t sep = t.find("://");
  if (sep == std::string_view::npos) return {false, std::nullopt, "代理地址无效:缺少 scheme(应形如 http://host:port)"};
  std::string_view scheme = t.substr(0, sep);
  if (!iequals(scheme, "http") && !iequals(scheme, "https")) {
    return {false, std::nullopt,
            "代理地址无效:scheme 必须是 http 或 https(Claude Code 不支持 SOCKS),收到 " + std::string(scheme)};
  }
  std::string_view rest = t.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find('/'));
  size_t at = authority.rfind('@');
  std::string_view host_port = at == std::string_view::npos ? authority : authority.substr(at + 1);
  size_t colon = host_port.rfind(':');
  std::string_view host = colon == std::string_view::npos ? host_port : host_port.substr(0, colon);
  if (host.empty()) return {false, std::nullopt, "代理地址无效:缺少主机名"};
  return {true, std::string(t), {}};
}

std::optional<ProxyEnv> detect_system_proxy(const SystemProxyReader& reader, const EnvLookup& getenv) {
  if (reader) {
    if (auto settings = reader()) {
      if (auto env = system_proxy_env(*settings)) return env;
    }
  }
  auto first = [&](const char* upper, const char* lower) {
    auto v = getenv(upper);
    return v ? v : getenv(lower);
  };
  std::optional<std::string> https = first("HTTPS_PROXY", "https_proxy");
  std::optional<std::string> http = first("HTTP_PROXY", "http_proxy");
  const std::optional<std::string>* taken = nullptr;
  if (https && !helpers::trim_ascii(*https).empty()) {
    taken = &https;
  } else if (http && !helpers::trim_ascii(*http).empty()) {
    taken = &http;
  }
  if (!taken) return std::nullopt;
  ProxyUrlCheck check = validate_proxy_url(**taken);
  if (!check.ok || !check.url) return std::nullopt;
  return ProxyEnv{check.url, std::nullopt};
}

std::optional<ProxyEnv> detect_system_proxy() {
  return detect_system_proxy(desktop_proxy_settings, [](const char* name) { return platform::env_var(name); });
}

ProxyEnv resolve_proxy_mode(store::ProviderProxyMode mode, std::string_view url, std::string_view no_proxy,
                            const std::optional<ProxyEnv>& detected) {
  switch (mode) {
    case store::ProviderProxyMode::kDirect:
      return ProxyEnv{};
    case store::ProviderProxyMode::kCustom:
      if (!helpers::trim_ascii(url).empty()) return ProxyEnv{std::string(helpers::trim_ascii(url)), normalize_no_proxy_list(no_proxy)};
      break;
    case store::ProviderProxyMode::kSystem:
      break;
  }
  return detected.value_or(ProxyEnv{});
}

}  // namespace tw::deps
