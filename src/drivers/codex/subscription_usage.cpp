// Reading Codex's login tokens and its account's rate-limit answer, and the query that
// asks the account endpoint.
#include "drivers/codex/subscription_usage.h"

#include <set>

#include <nlohmann/json.hpp>

#include "base/core/core.h"
#include "base/http/http.h"
#include "base/json/limited.h"
#include "drivers/codex/cli.h"
#include "drivers/launch/cli_path.h"
#include "store/providers.h"
#include "store/settings.h"

namespace tw::codex {

namespace asio = boost::asio;
using Json = nlohmann::json;

namespace {

constexpr size_t kCodexUsageBodyCap = size_t{1} << 20;

// The Codex account's rate-limit windows from its usage endpoint. The whole exchange,
// body included, is bounded in time and size, so a slow or endless answer cannot hold the
// query.
asio::awaitable<OAuthUsage> account_usage(store::StoreHandle& db, std::pair<std::string, std::string> tokens,
                                          bool direct, std::optional<std::string> proxy,
                                          std::chrono::milliseconds limit) {
  std::string base = "https://chatgpt.com";
  {
    auto c = db.lock();
    if (auto v = store::get_setting(*c, kCodexUsageBaseUrlSetting); v && !store::trim_unicode(*v).empty()) {
      base = store::trim_unicode(*v);
    }
  }
  while (!base.empty() && base.back() == '/') base.pop_back();
  http::Request req;
  req.url = base + "/backend-api/wham/usage";
  req.headers = {{"Authorization", "Bearer " + tokens.first}, {"chatgpt-account-id", tokens.second},
                 {"User-Agent", "codex-cli"}};
  req.total_timeout = limit;
  req.direct = direct;
  req.proxy = std::move(proxy);
  std::string body;
  bool too_big = false;
  try {
    http::Client client(co_await asio::this_coro::executor);
    http::Response r = co_await client.stream(req, [&](std::string_view chunk) {
      if (body.size() + chunk.size() > kCodexUsageBodyCap) {
        too_big = true;
        return false;
      }
      body.append(chunk);
      return true;
    });
    if (too_big || r.status < 200 || r.status > 299) co_return OAuthUsage{};
  } catch (const std::exception& e) {
    log_line("[oauth-usage]", std::string("codex-oauth: ") + e.what());
    co_return OAuthUsage{};
  }
  Json v = tw::json::parse_limited<Json>(body, false);
  if (v.is_discarded()) co_return OAuthUsage{};
  co_return parse_codex_rate_limits(v, driver::usage_clock_ms());
}

}  // namespace

std::optional<std::pair<std::string, std::string>> read_codex_auth_tokens(const std::filesystem::path& file) {
  std::error_code ec;
  auto text = read_file(file, ec);
  if (!text) return std::nullopt;
  // A repeated key makes the file unreadable; nlohmann would keep the last silently.
  int depth = 0;
  bool dup = false;
  bool too_deep = false;
  std::vector<std::set<std::string>> keys;
  auto cb = [&](int d, Json::parse_event_t ev, Json& parsed) {
    if (ev == Json::parse_event_t::object_start) keys.emplace_back();
    if (ev == Json::parse_event_t::object_end) keys.pop_back();
    if (ev == Json::parse_event_t::key && !keys.empty()) {
      if (!keys.back().insert(parsed.get<std::string>()).second) dup = true;
    }
    // A file nested past the limit is unreadable too; nothing below it is kept.
    if (d > static_cast<int>(tw::json::kOutsideDepth)) too_deep = true;
    return !too_deep;
  };
  (void)depth;
  Json v = Json::parse(*text, cb, false);
  if (v.is_discarded() || dup || too_deep || !v.is_object()) return std::nullopt;
  auto tokens = v.find("tokens");
  if (tokens == v.end() || !tokens->is_object()) return std::nullopt;
  auto access = tokens->find("access_token");
  auto account = tokens->find("account_id");
  if (access == tokens->end() || !access->is_string() || account == tokens->end() || !account->is_string()) {
    return std::nullopt;
  }
  return std::make_pair(access->get<std::string>(), account->get<std::string>());
}

std::optional<UsageWindow> codex_usage_window(const Json& w, int64_t now_ms) {
  if (!w.is_object()) return std::nullopt;
  auto used = w.find("used_percent");
  if (used == w.end() || !used->is_number()) return std::nullopt;
  UsageWindow out{"all models", used->get<double>(), now_ms, std::nullopt};
  auto i64 = [](const Json& v) -> std::optional<int64_t> {
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
    if (v.is_number_unsigned() && v.get<uint64_t>() <= uint64_t(INT64_MAX)) return static_cast<int64_t>(v.get<uint64_t>());
    return std::nullopt;
  };
  if (auto r = w.find("reset_after_seconds"); r != w.end()) {
    int64_t ms = 0, at = 0;
    if (auto s = i64(*r); s && !__builtin_mul_overflow(*s, int64_t{1000}, &ms) && !__builtin_add_overflow(now_ms, ms, &at)) {
      out.resets_at_ms = at;
    }
  }
  if (auto l = w.find("limit_window_seconds"); l != w.end()) out.window_seconds = i64(*l);
  return out;
}

OAuthUsage parse_codex_rate_limits(const Json& body, int64_t now_ms) {
  if (!body.is_object()) return {};
  auto rl = body.find("rate_limit");
  if (rl == body.end() || !rl->is_object()) return {};
  OAuthUsage u;
  if (auto p = rl->find("primary_window"); p != rl->end()) u.session = codex_usage_window(*p, now_ms);
  if (auto s = rl->find("secondary_window"); s != rl->end()) {
    if (auto w = codex_usage_window(*s, now_ms)) u.week_windows.push_back(std::move(*w));
  }
  if (!u.session && u.week_windows.empty()) return {};
  u.available = true;
  return u;
}

asio::awaitable<OAuthUsage> codex_usage(driver::UsageQuery query) {
  const std::string& id = query.provider_id;
  bool enabled = false, direct = false;
  std::optional<std::string> proxy;
  try {
    store::ModelProvider row;
    {
      auto c = query.db->lock();
      row = store::load_model_provider(*c, id);
    }
    enabled = row.codex_usage_experimental_enabled;
    direct = row.proxy_mode == store::ProviderProxyMode::kDirect;
    // The row's own proxy carries the request; otherwise the client's default handling
    // (the system's variables, with their exemptions) applies. The dependency manager's
    // proxy setting, which would come between the two, is not part of this build.
    if (row.proxy_mode == store::ProviderProxyMode::kCustom && !store::trim_unicode(row.proxy_url).empty()) {
      proxy = std::string(store::trim_unicode(row.proxy_url));
    }
  } catch (const AppError& e) {
    log_line("[oauth-usage]", std::string("Codex login provider unreadable, its defaults are used: ") + e.what());
  }
  if (!enabled) co_return OAuthUsage{};
  std::optional<std::pair<std::string, std::string>> tokens;
  try {
    tokens = read_codex_auth_tokens(codex::codex_home_dir() / "auth.json");
  } catch (const AppError&) {
    // No readable login: no usage to ask for.
  }
  if (!tokens) co_return OAuthUsage{};
  co_return co_await account_usage(*query.db, *tokens, direct, proxy, query.exchange_limit);
}

}  // namespace tw::codex
