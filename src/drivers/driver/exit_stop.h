// At exit a family's driver ends what it started: its stop-all runs on the io context while
// the exiting thread waits for it, and the log says how much it ended or why it could not.
#pragma once

#include <cstddef>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace tw::dispatch {
class App;
}

namespace tw::driver {

// What the exit log calls the family's processes.
struct ExitWords {
  // What a count is of, in "killed N <ended>" ("claude CLI process tree(s)").
  std::string_view ended;
  // In "stopping <stopping> failed: …" ("Claude processes").
  std::string_view stopping;
};

// Runs `stop_all`, which answers how many process trees it ended; a count of none says
// nothing.
void stop_at_exit(dispatch::App& app, boost::asio::awaitable<size_t> stop_all, ExitWords words);
// A stop that counts nothing (a server of the family's): only its failure is logged.
void stop_at_exit(dispatch::App& app, boost::asio::awaitable<void> stop_all,
                  std::string_view stopping);

}  // namespace tw::driver
