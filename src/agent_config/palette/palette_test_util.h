// Runs a palette request to its end on a private io_context, scans on a small pool.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "agent_config/palette/palette.h"

namespace tw::palette::test_util {

class PaletteRunner {
 public:
  std::vector<PaletteEntry> run(PaletteState& state, PaletteRequest r) {
    auto fut = boost::asio::co_spawn(io_, palette_commands(state, std::move(r), pool_.get_executor()),
                                     boost::asio::use_future);
    io_.run();
    io_.restart();
    return fut.get();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::thread_pool pool_{2};
};

inline std::vector<std::string> entry_names(const std::vector<PaletteEntry>& v) {
  std::vector<std::string> out;
  for (const auto& e : v) out.push_back(e.name);
  return out;
}

// Each entry under its name (the last of a name kept).
inline std::map<std::string, PaletteEntry> by_name(const std::vector<PaletteEntry>& v) {
  std::map<std::string, PaletteEntry> out;
  for (const auto& e : v) out[e.name] = e;
  return out;
}

}  // namespace tw::palette::test_util
