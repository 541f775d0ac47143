// The in-app browser tabs: web pages in child web views laid over the window, driven by
// label ("browser-{tabId}"). Pages cannot reach the command channel; a script we evaluate
// in them writes its messages into the page's own URL fragment ("#__tw=" + Base64 of the
// message's JSON), and browser_pull takes them out from there.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "dispatch/dispatcher.h"

namespace tw::browser_tabs {

// The longest address a tab is sent to.
inline constexpr size_t kMaxUrlBytes = 64 * 1024;

// "browser-{tabId}".
std::string webview_label(std::string_view tab_id);

// Checks an address before a tab loads it. Only http and https addresses with a host and
// without user name or password, and about:blank, are loaded: anything else (file:,
// javascript:, data:, blob:, no scheme, over kMaxUrlBytes) would hand a page's author or a
// pasted text a way to local files or script in our window. Answers the reason it is
// refused, or nothing when it may be loaded.
std::optional<std::string> url_refusal(std::string_view url);

// Throws AppError "bad url: {reason}" when url_refusal finds one.
void check_navigable_url(std::string_view url);

// What browser_pull makes of a page's current address.
struct PullResult {
  // The answer: a message's JSON text, unchanged.
  std::string message;
  // True when the message came out of the fragment, which must then be put back.
  bool from_channel = false;
};

// Reads the fragment mailbox of `url`. A fragment starting with "__tw=" must hold standard
// padded Base64 of UTF-8 text; otherwise this throws AppError with the decoder's reason.
// Without a message the answer is {"t":"nav","url":<url up to "#__tw=">}.
PullResult read_channel(std::string_view url);

// Put into the page after a message was taken: restores the page's own fragment without a
// reload, a history entry or a hashchange event.
extern const std::string_view kRestoreFragmentScript;

// The page-channel script: navigation reports, the element picker and new-window
// interception. Evaluating it twice in one page installs its listeners once.
std::string_view page_channel_script();

// Registers the eleven browser_* commands.
void register_commands(dispatch::Dispatcher& d);

}  // namespace tw::browser_tabs
