// The lookup of a family whose running process or probe answers for its palette.
#include "agent_config/palette/process_palette.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agent_config/palette/service.h"
#include "base/core/core.h"

namespace tw::palette {

namespace asio = boost::asio;
using Json = nlohmann::json;

namespace {

// Releases the lookup lock when the lookup ends, however it ends.
template <class Lock>
struct LockRelease {
  std::shared_ptr<Lock> lock;
  ~LockRelease() {
    lock->try_receive([](boost::system::error_code) {});
  }
};

}  // namespace

using LockChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
class ProcessPalette::Lock : public LockChannel {
 public:
  using LockChannel::LockChannel;
};

ProcessPalette::ProcessPalette(ProcessPaletteSources sources) : sources_(std::move(sources)) {}

std::vector<PaletteEntry> ProcessPalette::commands(const PaletteQuery&) const {
  return sources_.builtins ? sources_.builtins() : std::vector<PaletteEntry>{};
}

std::vector<PaletteEntry> ProcessPalette::parse(const Json& data) const {
  return sources_.parse_answer ? sources_.parse_answer(data) : commands({});
}

std::optional<ProcessPaletteCache> ProcessPalette::cache() const { return cache_; }

asio::awaitable<std::vector<PaletteEntry>> ProcessPalette::lookup(PaletteQuery q, asio::any_io_executor) const {
  const ProcessPaletteSources& s = sources_;
  const std::optional<fs::path>& root = q.root;
  const std::optional<int64_t> task_id = q.task_id;

  // 1. A running process answers for itself; nothing is cached.
  if (task_id && s.ask_process) {
    std::optional<Json> answer;
    try {
      answer = co_await s.ask_process(*task_id);
    } catch (const std::exception& e) {
      log_line(s.log_tag, std::string("running get_commands failed, falling back: ") + e.what());
    }
    if (answer) co_return parse(*answer);
  }
  // Without a probe there is nothing to ask: the family's own rows.
  if (!s.probe) co_return commands(q);

  // 2. The probe's working folder is the cache key.
  std::optional<fs::path> workdir = root;
  if (!workdir) workdir = q.home;
  if (!workdir) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (!ec) workdir = cwd;
  }
  if (!workdir) throw AppError::internal(s.no_workdir_text);
  {
    std::error_code ec;
    fs::path canonical = fs::canonical(*workdir, ec);
    if (!ec) workdir = canonical;
  }
  const uint64_t generation = palette_generation() + (s.config_generation ? s.config_generation() : 0);

  // 4. One lookup at a time.
  std::shared_ptr<Lock> lock;
  {
    std::lock_guard guard(lock_mu_);
    if (!lock_) lock_ = std::make_shared<Lock>(co_await asio::this_coro::executor, 1);
    lock = lock_;
  }
  co_await lock->async_send(boost::system::error_code{}, asio::use_awaitable);
  LockRelease<Lock> release{lock};

  // 5. The cached answer of the same folder and generation.
  if (!q.refresh && cache_ && cache_->workdir == *workdir && cache_->generation == generation) {
    co_return cache_->entries;
  }
  // 6. A second ask of the running process; its failure falls back silently.
  if (task_id && s.ask_process) {
    std::optional<Json> answer;
    try {
      answer = co_await s.ask_process(*task_id);
    } catch (const std::exception&) {
      // The process's second answer is optional: the lists so far stand.
    }
    if (answer) {
      auto entries = parse(*answer);
      cache_ = ProcessPaletteCache{*workdir, entries, generation};
      co_return entries;
    }
  }
  // 7. The probe.
  auto entries = co_await s.probe(*workdir);
  cache_ = ProcessPaletteCache{*workdir, entries, generation};
  co_return entries;
}

}  // namespace tw::palette
