#include "drivers/driver/session_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <iterator>
#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/core/core.h"
#include "dispatch/app.h"
#include "drivers/driver/driver.h"
#include "store/tasks.h"

namespace tw::driver {

bool SearchableSession::search(const session::CommandNames& names,
                               const std::function<bool(const session::HistoryEntry&)>& take) const {
  for (const auto& e : read(names)) {
    if (!take(e)) break;
  }
  return true;
}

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

bool SessionFiles::outside_session_id(store::CliKind, std::string_view) const { return false; }

void SessionFiles::prepare_import(dispatch::App&, store::CliKind, const std::string&,
                                  const std::vector<std::string>&) const {}

std::optional<std::string> read_utf8_file(const std::filesystem::path& path, size_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> text;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= max_bytes) {
    text.emplace();
    char buf[1 << 16];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // A file that grew past the bound while read is refused like a larger one.
      if (n < 0 || text->size() + static_cast<size_t>(n) > max_bytes) {
        text.reset();
        break;
      }
      if (n == 0) break;
      text->append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  if (text && !is_valid_utf8(*text)) text.reset();
  return text;
}

bool is_uuid(std::string_view id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    char c = id[i];
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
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
