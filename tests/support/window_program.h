// The real window under a virtual X server, for the tests that judge it: the program's own
// binary started as a window. A window start is slow on a loaded machine (the test suite
// runs beside a couple of thousand others), so every wait here polls for its condition up
// to a generous limit and ends as soon as it holds, and a failed wait says what did not
// happen, how the program ended if it did, and the tail of what it printed on stderr.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/virtual_display.h"
#include "support/ws_client.h"

namespace tw::testing {

// How long a window start may take before a test gives up on it.
inline constexpr std::chrono::seconds kWindowLimit{120};

// Runs `command` through sh; answers its standard output.
std::string capture(const std::string& command);
// Polls `cond` every `step` until it holds; false when it still does not after `limit`.
bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit,
                std::chrono::milliseconds step = std::chrono::milliseconds(200));

// One shot of the display's whole screen into `shot`, answered as ImageMagick's `format` of
// it ("%k": the number of colours); empty when either tool failed.
std::string screenshot(const std::string& display, const std::filesystem::path& shot,
                       const std::string& format);
// The number of colours in a fresh shot of the screen (0 when none could be taken).
size_t screen_colours(const std::string& display, const std::filesystem::path& shot);

struct WindowOptions {
  // Set (or, with nullopt, removed) over the isolated environment.
  std::map<std::string, std::optional<std::string>> env;
  // A command that ends by running the program with its arguments, run in its stead.
  std::vector<std::string> launcher;
  // The program prints its address (secret included) and the start reads it.
  bool read_address = false;
};

// The program with its window on `display` (which must outlive it), HOME and XDG folders
// under `root`, in a process group of its own; its stderr goes to root/program.stderr.
// Ended (its group, by its pid) with the object.
class WindowProgram {
 public:
  WindowProgram(const std::filesystem::path& root, const VirtualDisplay& display,
                WindowOptions options = {});
  ~WindowProgram();
  WindowProgram(const WindowProgram&) = delete;
  WindowProgram& operator=(const WindowProgram&) = delete;

  pid_t pid() const { return pid_; }
  std::string stderr_text() const;
  // With read_address: the address printed, its port and secret (0 and empty when none was).
  unsigned short port() const { return port_; }
  const std::string& token() const { return token_; }

  // Whether the program printed its address; a failure says why it did not.
  ::testing::AssertionResult address_printed() const;
  // Waits until stderr holds `text`; `missing` says what did not happen ("the page did not
  // load").
  ::testing::AssertionResult wait_for_stderr(const std::string& text, const std::string& missing,
                                             std::chrono::seconds limit = kWindowLimit) const;
  // The page in the window ran its script: it connected back to the program.
  ::testing::AssertionResult wait_for_page(std::chrono::seconds limit = kWindowLimit) const;
  // Waits until the display shows the window titled TarnWheel; `tree` gets xwininfo's tree
  // of the display.
  ::testing::AssertionResult wait_for_window(std::string* tree = nullptr,
                                             std::chrono::seconds limit = kWindowLimit) const;
  // xdotool's id of the window named TarnWheel, empty when there is none.
  std::string window_id() const;
  // How the program ended, or that it still runs, and how the display fares; with stderr's
  // tail, for a failure message.
  std::string diagnosis() const;
  // Ends it as a user closing the window does (SIGTERM), waiting up to `limit` for it to
  // finish before it is killed; the status from waitpid.
  int stop(std::chrono::seconds limit = std::chrono::seconds(30));

 private:
  ::testing::AssertionResult failure(const std::string& what) const;
  std::optional<int> exit_status() const;

  pid_t pid_ = -1;
  const VirtualDisplay& display_;
  std::filesystem::path err_path_;
  std::string address_line_;
  bool output_closed_ = false;
  unsigned short port_ = 0;
  std::string token_;
};

// The options with which the window's own page connects to the program; a failed call
// shows the program's stderr.
WsClient::Options window_options(const WindowProgram& program);

// Opens browser tab t1 on `url`, laid over the window at (100, 80), 800 by 500; the window
// may still be on its way, so a refusal is asked again until `limit`. The last answer.
nlohmann::json open_tab(WsClient& ws, const std::string& url,
                        std::chrono::seconds limit = std::chrono::seconds(60));

}  // namespace tw::testing
