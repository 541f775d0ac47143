// Why a Kimi Code turn said nothing: the latest error in Kimi Code's own log, when it is
// newer than the turn.
#include <ctime>
#include <fstream>
#include <sstream>

#include "base/core/core.h"
#include "base/text/text.h"
#include "drivers/kimi/bg.h"
#include "drivers/kimi/cli.h"
#include "drivers/launch/cli_path.h"

namespace tw::kimi {

namespace {

// "YYYY-MM-DD HH:MM:SS[.fff]" (or "T" between), read as local wall-clock time.
std::optional<std::chrono::system_clock::time_point> parse_log_time(std::string_view s) {
  std::tm tm{};
  int n = 0;
  std::string text(s);
  int year, mon, day, hour, min, sec;
  char sep;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d%n", &year, &mon, &day, &sep, &hour, &min, &sec, &n) != 7)
    return std::nullopt;
  if (sep != ' ' && sep != 'T') return std::nullopt;
  double fraction = 0;
  std::string_view rest = std::string_view(text).substr(static_cast<size_t>(n));
  if (!rest.empty()) {
    if (rest.front() != '.' || rest.size() < 2) return std::nullopt;
    for (size_t i = 1; i < rest.size(); ++i)
      if (rest[i] < '0' || rest[i] > '9') return std::nullopt;
    fraction = std::stod("0" + std::string(rest));
  }
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(t) +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(fraction));
}

}  // namespace

std::optional<std::string> kimi_log_last_error(std::string_view log,
                                               std::optional<std::chrono::system_clock::time_point> since) {
  if (log.size() > 65536) {
    size_t cut = log.size() - 65536;
    while (cut < log.size() && (static_cast<unsigned char>(log[cut]) & 0xC0) == 0x80) ++cut;
    log = log.substr(cut);
  }
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (pos <= log.size()) {
    size_t nl = log.find('\n', pos);
    if (nl == std::string_view::npos) {
      if (pos < log.size()) lines.push_back(log.substr(pos));
      break;
    }
    lines.push_back(log.substr(pos, nl - pos));
    pos = nl + 1;
  }
  static constexpr std::string_view kError = " ERROR ";
  for (size_t i = lines.size(); i-- > 0;) {
    auto at = lines[i].find(kError);
    if (at == std::string_view::npos) continue;
    if (since) {
      auto when = parse_log_time(helpers::trim_ascii(lines[i].substr(0, at)));
      if (!when || *when < *since - std::chrono::seconds(5)) return std::nullopt;
    }
    std::string message;
    bool detail = false;
    for (size_t k = i + 1; k < lines.size() && k <= i + 3; ++k) {
      std::string_view l = lines[k];
      while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
      if (l.starts_with("Error:")) {
        message = std::string(helpers::trim_ascii(l.substr(6)));
        detail = true;
        break;
      }
    }
    if (!detail) message = std::string(helpers::trim_ascii(lines[i].substr(at + kError.size())));
    if (message.empty()) return std::nullopt;
    return message;
  }
  return std::nullopt;
}

std::optional<std::string> kimi_log_error_since(std::optional<std::chrono::system_clock::time_point> since) {
  std::string text;
  try {
    std::ifstream in(kimi::kimi_code_home() / "logs" / "kimi-code.log", std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream body;
    body << in.rdbuf();
    text = body.str();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!is_valid_utf8(text)) return std::nullopt;
  return kimi_log_last_error(text, since);
}

}  // namespace tw::kimi
