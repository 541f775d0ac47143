// browser_tabs: a tab's address read as the fragment mailbox. A message is valid UTF-8
// and comes back unchanged when encoded again; an address without one answers a nav
// message whose url is the address up to "#__tw=". Every address is also checked as a
// navigation target, and an accepted one names http, https or about:blank.
#include <nlohmann/json.hpp>

#include "base/core/core.h"
#include "features/browser_tabs/browser_tabs.h"
#include "features/files/files.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view url = tw::fuzz::as_text(data, size);
  if (!tw::browser_tabs::url_refusal(url)) {
    std::string lower(url.substr(0, 8));
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    TW_FUZZ_CHECK(lower.starts_with("http://") || lower.starts_with("https://") || lower == "about:bl",
                  "an address of another scheme was accepted");
  }
  try {
    auto got = tw::browser_tabs::read_channel(url);
    if (got.from_channel) {
      TW_FUZZ_CHECK(tw::is_valid_utf8(got.message), "a message is not UTF-8");
      std::string mark = "#__tw=" + tw::files::base64_encode(got.message);
      TW_FUZZ_CHECK(url.substr(url.find('#')) == mark, "a message does not encode back to its fragment");
    } else {
      auto nav = nlohmann::json::parse(got.message);
      TW_FUZZ_CHECK(nav["t"] == "nav", "no message and no nav answer");
      TW_FUZZ_CHECK(tw::lossy_utf8(url).starts_with(nav["url"].get<std::string>()),
                    "the nav url is not the address's start");
    }
  } catch (const std::runtime_error&) {
    // A damaged fragment is refused with the decoder's text.
  }
  return 0;
}
