// The plugin marketplace: one JSON document fetched into a cache folder, and the plugin
// list the page shows, always built from the cache so the page works offline.
#include <cerrno>
#include <cstring>
#include <iostream>
#include <set>
#include <system_error>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/config_files/config_files.h"
#include "base/core/core.h"
#include "base/http/http.h"
#include "drivers/kimi/cli.h"
#include "drivers/kimi/plugins/internal.h"
#include "drivers/launch/cli_path.h"

namespace tw::kimi {

namespace asio = boost::asio;

namespace {

// Decodes one UTF-8 character at `i` (the input is valid UTF-8); advances `i`.
char32_t next_code_point(std::string_view s, size_t& i) {
  auto c = static_cast<unsigned char>(s[i]);
  int n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (int k = 1; k < n && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += n;
  return cp;
}

// Letters and digits of any script. Outside ASCII the marks, punctuation, symbols and
// spaces of the common blocks are told apart; everything else counts as a letter.
bool is_letter_or_digit(char32_t c) {
  if (c < 0x80) return std::isalnum(static_cast<int>(c)) != 0;
  if (c < 0xC0) return c == 0xAA || c == 0xB5 || c == 0xBA || c == 0xB2 || c == 0xB3 || c == 0xB9 || c == 0xBC ||
                       c == 0xBD || c == 0xBE;
  if (c == 0xD7 || c == 0xF7) return false;
  if (c >= 0x2000 && c <= 0x2BFF) return c >= 0x2070 && c <= 0x2189 && c != 0x207A && c != 0x207B;
  if (c >= 0x3000 && c <= 0x303F) return c >= 0x3005 && c <= 0x3007;
  if (c >= 0xFE30 && c <= 0xFE4F) return false;
  if (c >= 0xFF00 && c <= 0xFF0F) return false;
  if (c >= 0xFF1A && c <= 0xFF20) return false;
  if (c >= 0xFF3B && c <= 0xFF40) return false;
  if (c >= 0xFF5B && c <= 0xFF65) return false;
  if (c >= 0xFFF0 && c <= 0xFFFF) return false;    // specials, the replacement character among them
  if (c >= 0x1F000 && c <= 0x1FAFF) return false;  // emoji and other pictographs
  return true;
}

std::string read_cache_entry(const fs::path& p) {
  std::error_code ec;
  if (fs::is_directory(p, ec)) throw AppError::io("read " + detail::path_text(p) + ": " + std::strerror(EISDIR));
  return detail::read_text_file(p);
}

void log_refresh_failure(const std::string& url, const std::string& error) {
  std::cerr << "[kimi::marketplace] 刷新市场缓存失败 (" << url << "): " << error << std::endl;
}

}  // namespace

fs::path kimi_marketplace_dir() {
  return kimi::kimi_code_home() / "plugins" / "marketplace";
}

std::string marketplace_file_stem(std::string_view name) {
  std::string safe = lossy_utf8(name);
  std::string out;
  for (size_t i = 0; i < safe.size();) {
    size_t start = i;
    char32_t cp = next_code_point(safe, i);
    if (cp == '-' || is_letter_or_digit(cp)) {
      out.append(safe, start, i - start);
    } else {
      out.push_back('_');
    }
  }
  return out;
}

std::string marketplace_cache_text(const MarketplaceSource& m) {
  OrderedJson doc = OrderedJson::object();
  doc["name"] = m.name;
  doc["url"] = m.url;
  doc["plugins"] = OrderedJson::array();
  for (const auto& p : m.plugins) {
    OrderedJson j = OrderedJson::object();
    j["id"] = p.id;
    j["display_name"] = p.display_name ? OrderedJson(*p.display_name) : OrderedJson(nullptr);
    j["source"] = p.source;
    doc["plugins"].push_back(std::move(j));
  }
  return doc.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

void write_kimi_marketplace_cache(const MarketplaceSource& m) {
  fs::path dir = kimi_marketplace_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw AppError::io("create " + detail::path_text(dir) + ": " + ec.message());
  std::string text;
  try {
    text = marketplace_cache_text(m);
  } catch (const std::exception& e) {
    throw AppError::internal(std::string("serialize marketplace: ") + e.what());
  }
  fs::path file = dir / (marketplace_file_stem(m.name) + ".json");
  config_files::with_file_edit_lock(file, [&] {
    try {
      config_files::replace_file(file, text);
    } catch (const std::system_error& e) {
      throw AppError::io("write " + detail::path_text(file) + ": " + e.code().message());
    }
  });
}

std::vector<MarketplaceSource> read_kimi_marketplace_sources() {
  fs::path dir = kimi_marketplace_dir();
  std::error_code ec;
  if (!fs::exists(dir, ec) || ec) return {};
  std::vector<fs::path> entries;
  fs::directory_iterator it(dir, ec);
  if (ec) throw AppError::io("read " + detail::path_text(dir) + ": " + ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) throw AppError::io("read " + detail::path_text(dir) + ": " + ec.message());
    entries.push_back(it->path());
  }
  if (ec) throw AppError::io("read " + detail::path_text(dir) + ": " + ec.message());
  std::sort(entries.begin(), entries.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); });
  std::vector<MarketplaceSource> out;
  for (const auto& p : entries) {
    std::string text = read_cache_entry(p);
    try {
      out.push_back(plugins::read_marketplace_source(text));
    } catch (const json::Error&) {
      // Not a marketplace document: skipped, as a stray file in the folder would be.
    }
  }
  return out;
}

std::vector<MarketplacePlugin> list_kimi_marketplace_plugins() {
  std::vector<MarketplacePlugin> out;
  std::set<std::string> seen;
  for (auto& source : read_kimi_marketplace_sources())
    for (auto& p : source.plugins)
      if (seen.insert(p.id).second) out.push_back(std::move(p));
  return out;
}

asio::awaitable<void> refresh_kimi_marketplace(KimiPluginSettings settings) {
  const std::string& url = settings.marketplace_url;
  std::string body;
  bool too_big = false;
  http::Response res;
  try {
    http::Client client(co_await asio::this_coro::executor);
    http::Request req;
    req.url = url;
    req.connect_timeout = settings.connect_timeout;
    req.total_timeout = settings.marketplace_timeout;
    req.follow_redirects = true;
    res = co_await client.stream(req, [&](std::string_view chunk) {
      if (body.size() + chunk.size() > settings.max_marketplace_bytes) {
        too_big = true;
        return false;
      }
      body.append(chunk);
      return true;
    });
  } catch (const std::exception& e) {
    log_refresh_failure(url, std::string("请求 marketplace 失败: ") + e.what());
    co_return;
  }
  if (res.status < 200 || res.status > 299) {
    log_refresh_failure(url, "请求 marketplace 失败: HTTP " + res.status_text);
    co_return;
  }
  if (too_big) {
    log_refresh_failure(url, "读取 marketplace 响应失败: 超过大小上限 (" +
                                 std::to_string(settings.max_marketplace_bytes >> 20) + " MiB)");
    co_return;
  }
  MarketplaceSource source;
  try {
    source = plugins::read_marketplace_source(body);
  } catch (const std::exception& e) {
    log_refresh_failure(url, std::string("解析 marketplace JSON 失败: ") + e.what());
    co_return;
  }
  try {
    write_kimi_marketplace_cache(source);
  } catch (const std::exception& e) {
    log_refresh_failure(url, e.what());
  }
}

OrderedJson kimi_plugin_list_json(const std::vector<InstalledEntry>& installed,
                                  const std::vector<MarketplacePlugin>& available) {
  OrderedJson out = OrderedJson::object();
  out["installed"] = OrderedJson::array();
  for (const auto& e : installed) out["installed"].push_back(installed_entry_json(e));
  out["available"] = OrderedJson::array();
  for (const auto& p : available) {
    OrderedJson j = OrderedJson::object();
    j["id"] = p.id;
    j["display_name"] = p.display_name ? OrderedJson(*p.display_name) : OrderedJson(nullptr);
    j["source"] = p.source;
    out["available"].push_back(std::move(j));
  }
  return out;
}

}  // namespace tw::kimi
