#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

#include <thread>
#include <gtest/gtest.h>

#include <map>

#include "features/deps/deps.h"
#include "support/testkit.h"

namespace tw::deps {
namespace {

using Env = std::map<std::string, std::string>;

EnvLookup lookup(const Env& env) {
  return [env](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

SystemProxyReader reading(std::optional<SystemProxySettings> s) {
  return [s] { return s; };
}

TEST(DetectSystemProxy, DesktopSettingsThenEnvironment) {
  SystemProxySettings manual{true, "127.0.0.1", 7890, "<local>;10.*; ;192.168.*"};
  struct Case {
    const char* name;
    std::optional<SystemProxySettings> desktop;
    Env env;
    std::optional<ProxyEnv> want;
  };
  const Case cases[] = {
      {"manual mode with bypass list", manual, {{"HTTPS_PROXY", "http://env:1"}},
       ProxyEnv{"http://127.0.0.1:7890", "10.*,192.168.*"}},
      {"a host name is taken too", SystemProxySettings{true, " proxy.lan ", 3128, ""}, {},
       ProxyEnv{"http://proxy.lan:3128", std::nullopt}},
      {"an IPv6 host is bracketed", SystemProxySettings{true, "::1", 8080, "localhost"}, {},
       ProxyEnv{"http://[::1]:8080", "localhost"}},
      {"reading failed: environment decides", std::nullopt, {{"HTTP_PROXY", "http://p:8"}},
       ProxyEnv{"http://p:8", std::nullopt}},
      {"disabled: environment decides", SystemProxySettings{false, "127.0.0.1", 7890, ""},
       {{"HTTPS_PROXY", "  "}, {"HTTP_PROXY", "http://10.0.0.1:3128"}}, ProxyEnv{"http://10.0.0.1:3128", std::nullopt}},
      {"blank host: environment decides", SystemProxySettings{true, "  ", 7890, ""}, {{"https_proxy", "https://s:1"}},
       ProxyEnv{"https://s:1", std::nullopt}},
      {"socks in HTTPS_PROXY hides HTTP_PROXY", std::nullopt,
       {{"HTTPS_PROXY", "socks5://127.0.0.1:1080"}, {"HTTP_PROXY", "http://p:8"}}, std::nullopt},
      {"upper case wins over lower case", std::nullopt,
       {{"HTTPS_PROXY", "http://upper:1"}, {"https_proxy", "http://lower:1"}}, ProxyEnv{"http://upper:1", std::nullopt}},
      {"value is trimmed", std::nullopt, {{"http_proxy", "  http://p:8  "}}, ProxyEnv{"http://p:8", std::nullopt}},
      {"no proxy anywhere", std::nullopt, {{"NO_PROXY", "x"}, {"ALL_PROXY", "http://all:1"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detect_system_proxy(reading(c.desktop), lookup(c.env)), c.want);
  }
}

TEST(DetectSystemProxy, ChildEnvironmentCarriesTheBypassHosts) {
  auto proxy = detect_system_proxy(reading(SystemProxySettings{true, "127.0.0.1", 7890, "<LOCAL>;10.*;;192.168.*"}),
                                   lookup({}));
  platform::Environment env;
  agent_io::apply_proxy_env(env, proxy);
  EXPECT_EQ(env.get("HTTPS_PROXY"), "http://127.0.0.1:7890");
  EXPECT_EQ(env.get("http_proxy"), "http://127.0.0.1:7890");
  ASSERT_TRUE(env.get("NO_PROXY"));
  EXPECT_TRUE(env.get("NO_PROXY")->starts_with("localhost,127.0.0.1,::1"));
  EXPECT_TRUE(env.get("NO_PROXY")->ends_with(",10.*,192.168.*"));
  EXPECT_EQ(env.get("no_proxy"), env.get("NO_PROXY"));

  platform::Environment bare;
  agent_io::apply_proxy_env(bare, ProxyEnv{std::nullopt, "a,b"});
  EXPECT_TRUE(bare.vars().empty());
}

TEST(ValidateProxyUrl, Messages) {
  struct Case {
    const char* input;
    bool ok;
    std::optional<std::string> url;
    std::string error;
  };
  const Case cases[] = {
      {"", true, std::nullopt, ""},
      {"   ", true, std::nullopt, ""},
      {" HTTPS://Proxy:8080/x ", true, "HTTPS://Proxy:8080/x", ""},
      {"http://user:pw@host:1", true, "http://user:pw@host:1", ""},
      {"127.0.0.1:7890", false, std::nullopt, "代理地址无效:缺少 scheme(应形如 http://host:port)"},
      {"socks5://127.0.0.1:1080", false, std::nullopt,
       "代理地址无效:scheme 必须是 http 或 https(Claude Code 不支持 SOCKS),收到 socks5"},
      {"://host:1", false, std::nullopt, "代理地址无效:scheme 必须是 http 或 https(Claude Code 不支持 SOCKS),收到 "},
      {"http://:8080", false, std::nullopt, "代理地址无效:缺少主机名"},
      {"http://user@:8080", false, std::nullopt, "代理地址无效:缺少主机名"},
      {"http://", false, std::nullopt, "代理地址无效:缺少主机名"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    ProxyUrlCheck r = validate_proxy_url(c.input);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.url, c.url);
    EXPECT_EQ(r.error, c.error);
  }
}

TEST(ResolveProxyMode, Table) {
  using M = store::ProviderProxyMode;
  const std::optional<ProxyEnv> detected = ProxyEnv{"http://sys:1", "corp"};
  struct Case {
    const char* name;
    M mode;
    const char* url;
    const char* no_proxy;
    std::optional<ProxyEnv> detected;
    ProxyEnv want;
  };
  const Case cases[] = {
      {"system takes the detected proxy", M::kSystem, "http://x:1", "", detected, *detected},
      {"system without detection", M::kSystem, "", "", std::nullopt, ProxyEnv{}},
      {"custom of spaces falls back", M::kCustom, "   ", "a", detected, *detected},
      {"custom with cleaned hosts", M::kCustom, " http://c:2 ", "a, ,b", detected, ProxyEnv{"http://c:2", "a,b"}},
      {"custom without hosts", M::kCustom, "http://c:2", " , ", detected, ProxyEnv{"http://c:2", std::nullopt}},
      {"direct", M::kDirect, "http://c:2", "a", detected, ProxyEnv{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolve_proxy_mode(c.mode, c.url, c.no_proxy, c.detected), c.want);
  }
}

TEST(BypassLists, SplitTrimDrop) {
  EXPECT_EQ(system_bypass_hosts("<local>"), std::nullopt);
  EXPECT_EQ(system_bypass_hosts(" a ; b,c ;; <Local> "), "a,b,c");
  EXPECT_EQ(normalize_no_proxy_list(" a , ,b;c "), "a,b;c");
  EXPECT_EQ(normalize_no_proxy_list(" , "), std::nullopt);
}

// Why GLib's in-memory settings backend cannot serve this test, if it cannot: the proxy
// schema is missing, or this process picked another backend before (GLib picks it once per
// process; ctest runs each test in a process of its own).
std::optional<std::string> memory_backend_unavailable() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  GSettingsSchema* schema = source ? g_settings_schema_source_lookup(source, "org.gnome.system.proxy", TRUE) : nullptr;
  if (!schema) return "org.gnome.system.proxy is not installed";
  g_settings_schema_unref(schema);
  GSettingsBackend* chosen = g_settings_backend_get_default();
  const std::string backend_name = G_OBJECT_TYPE_NAME(chosen);
  g_object_unref(chosen);
  if (backend_name != "GMemorySettingsBackend") return "this process already uses " + backend_name;
  return std::nullopt;
}

// The real GSettings reader, over GLib's in-memory backend so nothing of the user's
// desktop is read or changed.
TEST(GnomeProxySettings, ReadsManualModeFromGSettings) {
  testkit::ScopedEnv backend("GSETTINGS_BACKEND", "memory");
  if (auto why = memory_backend_unavailable()) GTEST_SKIP() << *why;

  auto first = read_gnome_proxy_settings();
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->enabled);

  GSettings* root = g_settings_new("org.gnome.system.proxy");
  GSettings* http = g_settings_new("org.gnome.system.proxy.http");
  g_settings_set_string(root, "mode", "manual");
  const gchar* hosts[] = {"localhost", "10.*", nullptr};
  g_settings_set_strv(root, "ignore-hosts", hosts);
  g_settings_set_string(http, "host", "proxy.example");
  g_settings_set_int(http, "port", 3128);
  auto manual = read_gnome_proxy_settings();
  ASSERT_TRUE(manual);
  EXPECT_TRUE(manual->enabled);
  EXPECT_EQ(manual->host, "proxy.example");
  EXPECT_EQ(manual->port, 3128);
  EXPECT_EQ(system_proxy_env(*manual), (ProxyEnv{"http://proxy.example:3128", "localhost,10.*"}));

  // A host without a port is no reading at all: the environment then decides.
  g_settings_set_int(http, "port", 0);
  EXPECT_FALSE(read_gnome_proxy_settings());
  g_object_unref(http);
  g_object_unref(root);
}

// The settings as the sends see them: one thread reads them once, and again when GSettings
// reports a change, not at every call.
TEST(GnomeProxySettings, KeptByOneThreadAndReadAgainOnAChange) {
  testkit::ScopedEnv backend("GSETTINGS_BACKEND", "memory");
  if (auto why = memory_backend_unavailable()) GTEST_SKIP() << *why;

  auto first = desktop_proxy_settings();
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->enabled);
  const std::size_t after_first = desktop_proxy_readings();
  EXPECT_EQ(after_first, 1u);
  std::vector<std::thread> senders;
  for (int i = 0; i < 8; ++i) {
    senders.emplace_back([] {
      for (int j = 0; j < 100; ++j) EXPECT_EQ(detect_system_proxy(desktop_proxy_settings, [](const char*) {
                                               return std::optional<std::string>();
                                             }),
                                             std::nullopt);
    });
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(desktop_proxy_readings(), after_first) << "a call made a reading of its own";

  GSettings* root = g_settings_new("org.gnome.system.proxy");
  GSettings* http = g_settings_new("org.gnome.system.proxy.http");
  g_settings_set_string(http, "host", "proxy.example");
  g_settings_set_int(http, "port", 3128);
  g_settings_set_string(root, "mode", "manual");
  EXPECT_TRUE(testkit::eventually([] {
    auto now = desktop_proxy_settings();
    return now && now->enabled && now->host == "proxy.example";
  }, std::chrono::seconds(5)));
  EXPECT_EQ(system_proxy_env(*desktop_proxy_settings())->url, "http://proxy.example:3128");
  g_object_unref(http);
  g_object_unref(root);
}

}  // namespace
}  // namespace tw::deps
