#include "drivers/driver/session_files.h"

#include <sys/stat.h>

#include <iterator>
#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/core/core.h"
#include "drivers/driver/driver.h"

namespace tw::driver {

std::unique_ptr<SearchableSession> SessionFiles::searchable(const store::Task&, const std::string*) const {
  return nullptr;
}

boost::asio::awaitable<std::vector<OutsideSession>> SessionFiles::outside_sessions(dispatch::App& app,
                                                                                  store::CliKind family,
                                                                                  std::string folder,
                                                                                  SameFolder same) const {
  auto scan = [this, family, folder, same]() -> boost::asio::awaitable<std::vector<OutsideSession>> {
    co_return scan_outside_sessions(family, folder, same);
  };
  try {
    co_return co_await boost::asio::co_spawn(app.blocking(), scan, boost::asio::use_awaitable);
  } catch (const std::exception& e) {
    throw AppError::io(e.what());
  }
}

std::vector<OutsideSession> SessionFiles::scan_outside_sessions(store::CliKind, std::string_view,
                                                                const SameFolder&) const {
  return {};
}

std::optional<std::string> read_utf8_file(const std::filesystem::path& path) {
  std::error_code ec;
  auto text = read_file(path, ec);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return text;
}

std::optional<int64_t> file_modified_ms(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

std::shared_ptr<const SessionFiles> AgentDriver::session_files() const { return nullptr; }

SessionFilesOf session_files_of(dispatch::App& app) {
  // Asked once for every family, so the answer can be used off the app's threads.
  std::map<store::CliKind, std::shared_ptr<const SessionFiles>> by_family;
  for (size_t k = 0; k < std::size(store::WireNames<store::CliKind>::names); ++k) {
    auto family = static_cast<store::CliKind>(k);
    if (auto d = find_driver(app, family)) by_family[family] = d->session_files();
  }
  return [by_family = std::move(by_family)](store::CliKind family) -> std::shared_ptr<const SessionFiles> {
    auto it = by_family.find(family);
    return it == by_family.end() ? nullptr : it->second;
  };
}

}  // namespace tw::driver
