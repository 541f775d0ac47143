// The fragment mailbox between a page and browser_pull.
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "base/core/core.h"
#include "features/browser_tabs/browser_tabs.h"
#include "features/files/files.h"

namespace tw::browser_tabs {

namespace {

constexpr std::string_view kChannelMark = "#__tw=";

// The reason a byte string is not UTF-8, worded as the usual decoders word it.
std::optional<std::string> utf8_error(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    size_t n = utf8_sequence_length(bytes, i);
    if (n > 0) {
      i += n;
      continue;
    }
    size_t bad = utf8_invalid_length(bytes, i);
    unsigned char lead = static_cast<unsigned char>(bytes[i]);
    // A sound beginning that the end of the text cut off.
    if (lead >= 0xc2 && lead <= 0xf4 && i + bad == bytes.size()) {
      return "incomplete utf-8 byte sequence from index " + std::to_string(i);
    }
    return "invalid utf-8 sequence of " + std::to_string(bad) + " bytes from index " + std::to_string(i);
  }
  return std::nullopt;
}

}  // namespace

const std::string_view kRestoreFragmentScript =
    "try{history.replaceState(history.state,'',location.pathname+location.search+(window.__tw_rh||''))}"
    "catch(e){/* a page that forbids it keeps the message in its address */}";

PullResult read_channel(std::string_view url) {
  size_t hash = url.find('#');
  if (hash != std::string_view::npos && url.substr(hash).starts_with(kChannelMark)) {
    std::string error;
    auto bytes = files::base64_decode(url.substr(hash + kChannelMark.size()), &error);
    if (!bytes) throw std::runtime_error(error);
    if (auto bad = utf8_error(*bytes)) throw std::runtime_error(*bad);
    return {std::move(*bytes), true};
  }
  size_t mark = url.find(kChannelMark);
  nlohmann::ordered_json nav;
  nav["t"] = "nav";
  // The address is the view's; bytes that are not UTF-8 cannot go into JSON as they are.
  nav["url"] = lossy_utf8(url.substr(0, mark));
  return {nav.dump(), false};
}

}  // namespace tw::browser_tabs
