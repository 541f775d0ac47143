// Which addresses a browser tab may load.
#include <boost/url/parse.hpp>
#include <boost/url/src.hpp>  // Boost.URL is header-only here; this is its one translation unit.

#include <stdexcept>

#include "features/browser_tabs/browser_tabs.h"

namespace tw::browser_tabs {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The scheme before the first ':', or nothing when the text does not start with one.
std::optional<std::string> scheme_of(std::string_view url) {
  if (url.empty() || !is_alpha(url[0])) return std::nullopt;
  for (size_t i = 1; i < url.size(); ++i) {
    char c = url[i];
    if (c == ':') {
      std::string s(url.substr(0, i));
      for (char& ch : s) ch = lower(ch);
      return s;
    }
    if (!is_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::string webview_label(std::string_view tab_id) { return "browser-" + std::string(tab_id); }

std::optional<std::string> url_refusal(std::string_view url) {
  if (url.size() > kMaxUrlBytes) {
    return "the address is " + std::to_string(url.size()) + " bytes long, more than " + std::to_string(kMaxUrlBytes);
  }
  if (equals_ignoring_case(url, "about:blank")) return std::nullopt;
  auto scheme = scheme_of(url);
  if (!scheme) return std::string("relative URL without a base");
  if (*scheme != "http" && *scheme != "https") {
    return "scheme " + *scheme + ": is not opened in a tab (only http, https and about:blank)";
  }
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return "invalid address: " + parsed.error().message();
  if (parsed->has_userinfo()) return std::string("a user name or password in the address is not allowed");
  if (parsed->encoded_host().empty()) return std::string("empty host");
  return std::nullopt;
}

void check_navigable_url(std::string_view url) {
  if (auto reason = url_refusal(url)) throw std::runtime_error("bad url: " + *reason);
}

}  // namespace tw::browser_tabs
