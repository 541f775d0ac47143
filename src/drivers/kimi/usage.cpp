// The last turn's usage from the end of Kimi Code's main wire log.
#include <fstream>

#include <simdjson.h>

#include "drivers/kimi/usage.h"
#include "session/line_json.h"

namespace tw::kimi {

namespace {

using session::detail::count_field;

// A usage.record line, else none (a line cut mid-way does not parse and is passed over).
std::optional<session::Usage> usage_of_line(simdjson::dom::parser& parser, std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.find("usage.record") == std::string_view::npos) return std::nullopt;
  simdjson::dom::element v;
  if (parser.parse(line.data(), line.size()).get(v) != simdjson::SUCCESS) return std::nullopt;
  std::string_view type;
  if (v["type"].get_string().get(type) != simdjson::SUCCESS || type != "usage.record") return std::nullopt;
  simdjson::dom::element u;
  if (v["usage"].get(u) != simdjson::SUCCESS) return session::Usage{};
  return kimi_record_usage(u);
}

}  // namespace

session::Usage kimi_record_usage(simdjson::dom::element u) {
  session::Usage usage;
  usage.input_tokens = count_field(u, "inputOther");
  usage.cache_creation_input_tokens = count_field(u, "inputCacheCreation");
  usage.cache_read_input_tokens = count_field(u, "inputCacheRead");
  usage.output_tokens = count_field(u, "output");
  return usage;
}

std::optional<session::Usage> last_kimi_usage_in(std::string_view text) {
  simdjson::dom::parser parser;
  size_t end = text.size();
  while (end > 0) {
    size_t nl = text.rfind('\n', end - 1);
    size_t start = nl == std::string_view::npos ? 0 : nl + 1;
    if (auto u = usage_of_line(parser, text.substr(start, end - start))) return u;
    if (nl == std::string_view::npos) break;
    end = nl;
  }
  return std::nullopt;
}

std::optional<session::Usage> read_last_kimi_usage(const std::filesystem::path& session_dir) {
  std::ifstream in(session_dir / "agents" / "main" / "wire.jsonl", std::ios::binary);
  if (!in) return std::nullopt;
  in.seekg(0, std::ios::end);
  std::streamoff pos = in.tellg();
  if (pos < 0) return std::nullopt;
  // `carry` is the end of a line whose start lies in a block not read yet.
  static constexpr std::streamoff kBlock = 64 * 1024;
  std::string carry;
  while (pos > 0) {
    std::streamoff take = std::min(pos, kBlock);
    pos -= take;
    std::string data(static_cast<size_t>(take), '\0');
    in.seekg(pos);
    if (!in.read(data.data(), take)) return std::nullopt;
    data += carry;
    if (pos == 0) return last_kimi_usage_in(data);
    size_t first_nl = data.find('\n');
    if (first_nl == std::string::npos) {
      carry = std::move(data);
      continue;
    }
    if (auto u = last_kimi_usage_in(std::string_view(data).substr(first_nl + 1))) return u;
    data.resize(first_nl);
    carry = std::move(data);
  }
  return std::nullopt;
}

}  // namespace tw::kimi
