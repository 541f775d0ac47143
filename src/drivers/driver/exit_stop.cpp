#include "drivers/driver/exit_stop.h"

#include <exception>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/core/core.h"
#include "dispatch/app.h"

namespace tw::driver {

namespace asio = boost::asio;

namespace {

void log_failure(std::string_view stopping, const std::exception& e) {
  log_line("[exit]", "stopping " + std::string(stopping) + " failed: " + e.what());
}

}  // namespace

void stop_at_exit(dispatch::App& app, asio::awaitable<size_t> stop_all, ExitWords words) {
  try {
    auto killed = asio::co_spawn(app.io(), std::move(stop_all), asio::use_future).get();
    if (killed != 0)
      log_line("[exit]", "killed " + std::to_string(killed) + " " + std::string(words.ended));
  } catch (const std::exception& e) {
    log_failure(words.stopping, e);
  }
}

void stop_at_exit(dispatch::App& app, asio::awaitable<void> stop_all, std::string_view stopping) {
  try {
    asio::co_spawn(app.io(), std::move(stop_all), asio::use_future).get();
  } catch (const std::exception& e) {
    log_failure(stopping, e);
  }
}

}  // namespace tw::driver
