// Reading Kimi Code's `/usage` answer, and the query that runs the CLI for it.
#include "drivers/kimi/subscription_usage.h"

#include <algorithm>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/core/core.h"
#include "base/json/limited.h"

namespace tw::kimi {

using Json = nlohmann::json;

std::vector<std::string> kimi_assistant_texts(std::string_view out) {
  std::vector<std::string> texts;
  for_each_line(out, [&](std::string_view line, size_t) {
    Json v = tw::json::parse_limited(line, false);
    if (v.is_discarded() || !v.is_object()) return;
    auto role = v.find("role");
    auto content = v.find("content");
    if (role == v.end() || !role->is_string() || role->get<std::string>() != "assistant") return;
    if (content == v.end() || !content->is_string()) return;
    texts.push_back(content->get<std::string>());
  });
  return texts;
}

OAuthUsage scan_usage_percentages(std::string_view text) {
  std::vector<double> values;
  size_t i = 0;
  while (i < text.size()) {
    auto is_run = [](char c) { return (c >= '0' && c <= '9') || c == '.'; };
    if (!is_run(text[i])) {
      ++i;
      continue;
    }
    size_t start = i;
    while (i < text.size() && is_run(text[i])) ++i;
    if (i < text.size() && text[i] == '%') {
      std::string_view run = text.substr(start, i - start);
      bool one_dot = std::count(run.begin(), run.end(), '.') <= 1 && run != ".";
      if (one_dot) {
        if (auto v = driver::usage_number(run)) values.push_back(*v);
      }
    }
  }
  if (values.empty()) return {};
  OAuthUsage u;
  u.available = true;
  if (values.size() == 1) {
    u.session = UsageWindow{"usage", values.front(), std::nullopt, driver::kUsageSessionSeconds};
    return u;
  }
  u.session = UsageWindow{"session", values.front(), std::nullopt, driver::kUsageSessionSeconds};
  u.week_windows.push_back({"all models", values.back(), std::nullopt, driver::kUsageWeekSeconds});
  return u;
}

boost::asio::awaitable<OAuthUsage> kimi_usage(driver::UsageQuery query) {
  auto out = co_await query.run_cli("-p /usage --output-format stream-json");
  std::string joined;
  if (out) {
    for (const auto& t : kimi_assistant_texts(*out)) joined += (joined.empty() ? "" : "\n") + t;
  }
  co_return joined.empty() ? OAuthUsage{} : scan_usage_percentages(joined);
}

}  // namespace tw::kimi
