// Voice-model downloads: one job per model on the blocking pool, streamed to disk through
// a ".part" file that replaces the model's file only once it is complete (and matches its
// digest, when one is known), with "voice/model" progress events.
#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/core/core.h"
#include "base/http/http.h"
#include "features/deps/deps.h"
#include "features/voice/voice.h"

namespace tw::voice {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

constexpr std::string_view kCancelled = "已取消";

void emit_progress(EventSink& events, const VoiceModelProgress& p) {
  try {
    events.emit_ordered("voice/model", to_json(p));
  } catch (const std::exception&) {
    // A window that is closing drops the event; the download goes on.
  }
}

VoiceModelProgress progress(const std::string& id, std::string phase) {
  VoiceModelProgress p;
  p.id = id;
  p.phase = std::move(phase);
  return p;
}

std::string hex(const unsigned char* bytes, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 0xF]);
  }
  return out;
}

std::string lower_ascii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

nlohmann::ordered_json to_json(const VoiceModelProgress& p) {
  nlohmann::ordered_json j;
  j["id"] = p.id;
  j["phase"] = p.phase;
  if (p.percent) j["percent"] = *p.percent;
  if (p.error) j["error"] = *p.error;
  return j;
}

void voice_download_file(const DownloadContext& ctx, const std::string& id, const std::string& url,
                         const fs::path& path, const VoiceManager::CancelFlag& cancel,
                         const std::function<void()>& commit) {
  const fs::path part = fs::path(path.string() + ".part");
  deps::DownloadClient client = deps::download_http_client(std::nullopt);

  struct State {
    long status = 0;
    bool head = false;
    bool good = false;
    std::optional<uint64_t> length;
    uint64_t received = 0;
    uint8_t last_percent = 0;
    int fd = -1;
    std::optional<std::string> failure;  // a failure of ours, inside the exchange
    std::exception_ptr error;            // the exchange's own
    bool cancelled = false;
    bool done = false;
    crypto_hash_sha256_state hash;
  } st;
  crypto_hash_sha256_init(&st.hash);

  auto drop_part = [&] {
    if (st.fd >= 0) ::close(st.fd);
    st.fd = -1;
    std::error_code ec;
    fs::remove(part, ec);
  };

  http::Request req = deps::download_request(client, url);
  req.on_head_length = [&](long status, const std::string&, std::optional<uint64_t> length) {
    // Each answer of a redirect chain arrives in turn; the last one counts.
    if (status >= 300 && status < 400) return;
    st.status = status;
    st.head = true;
    st.length = length;
    if (status < 200 || status > 299) return;
    st.good = true;
    emit_progress(*ctx.events, progress(id, "downloading"));
    st.fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (st.fd < 0) st.failure = "创建文件失败: " + std::string(std::strerror(errno));
  };
  http::ChunkHandler on_chunk = [&](std::string_view chunk) {
    if (!st.good || st.failure) return false;
    // Read before every chunk is written: a cancel ends the download after the chunk in
    // progress at the latest.
    if (cancel->load()) {
      st.cancelled = true;
      return false;
    }
    const char* p = chunk.data();
    size_t left = chunk.size();
    while (left > 0) {
      ssize_t n = ::write(st.fd, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        st.failure = "写入失败: " + std::string(std::strerror(errno));
        return false;
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
    crypto_hash_sha256_update(&st.hash, reinterpret_cast<const unsigned char*>(chunk.data()), chunk.size());
    st.received += chunk.size();
    if (st.length && *st.length > 0) {
      uint64_t pct = std::min<uint64_t>(st.received * 100 / *st.length, 100);
      if (pct != st.last_percent) {
        st.last_percent = static_cast<uint8_t>(pct);
        VoiceModelProgress ev = progress(id, "downloading");
        ev.percent = st.last_percent;
        emit_progress(*ctx.events, ev);
      }
    }
    return true;
  };

  {
    asio::io_context ioc;
    auto http_client = std::make_unique<http::Client>(ioc.get_executor());
    asio::cancellation_signal stop;
    asio::steady_timer watch(ioc);
    // A server that stops sending never calls the chunk handler again; the flag is also
    // looked at on a timer, so a cancel ends a stalled download too.
    std::function<void()> arm = [&] {
      watch.expires_after(std::chrono::milliseconds(100));
      watch.async_wait([&](const boost::system::error_code& ec) {
        if (ec || st.done) return;
        if (cancel->load()) {
          st.cancelled = true;
          stop.emit(asio::cancellation_type::terminal);
          return;
        }
        arm();
      });
    };
    auto run = [&]() -> asio::awaitable<void> {
      try {
        co_await http_client->stream(std::move(req), on_chunk);
      } catch (...) {
        st.error = std::current_exception();
      }
      st.done = true;
      watch.cancel();
    };
    asio::co_spawn(ioc, run(), asio::bind_cancellation_slot(stop.slot(), asio::detached));
    arm();
    ioc.run();
    // The client's teardown is posted to the loop; let it finish there.
    http_client.reset();
    ioc.restart();
    ioc.run();
  }

  if (st.cancelled || (st.good && cancel->load() && st.error)) {
    drop_part();
    throw AppError::io(std::string(kCancelled));
  }
  if (st.failure) {
    drop_part();
    throw AppError::io(*st.failure);
  }
  if (st.error) {
    std::string text;
    try {
      std::rethrow_exception(st.error);
    } catch (const std::exception& e) {
      text = e.what();
    }
    const bool in_body = st.good;
    drop_part();
    if (in_body) throw AppError::io("读取响应失败: " + text);
    throw AppError::io("下载失败: " + text);
  }
  if (!st.head || !st.good) {
    drop_part();
    long status = st.head ? st.status : 0;
    throw AppError::io("下载失败，HTTP " + deps::status_with_reason(status));
  }
  if (ctx.sha256) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&st.hash, digest);
    std::string got = hex(digest, sizeof digest);
    std::string want = lower_ascii(*ctx.sha256);
    if (got != want) {
      drop_part();
      throw AppError::io("SHA256 校验失败：期望 " + want + "，实得 " + got);
    }
  }
  if (::fsync(st.fd) != 0 || ::close(st.fd) != 0) {
    st.fd = -1;
    std::string text = std::strerror(errno);
    drop_part();
    throw AppError::io("写入失败: " + text);
  }
  st.fd = -1;
  try {
    if (commit) commit();
  } catch (...) {
    drop_part();
    throw;
  }
  std::error_code ec;
  fs::rename(part, path, ec);
  if (ec) {
    drop_part();
    throw AppError::io("写入失败: " + ec.message());
  }
}

void release_download(VoiceManager& manager, const std::string& id, const VoiceManager::CancelFlag& job) {
  std::lock_guard lock(manager.mu);
  auto it = manager.download_cancel_flags.find(id);
  if (it == manager.download_cancel_flags.end() || it->second != job) return;
  manager.download_cancel_flags.erase(it);
  manager.downloads_running.erase(id);
}

void voice_model_download(const DownloadContext& ctx, VoiceManager& manager, const std::string& id,
                          const VoiceManager::CancelFlag& cancel) {
  const VoiceModelInfo* model = voice_model_spec(id);
  auto finish = [&](const VoiceModelProgress& p) {
    release_download(manager, id, cancel);
    emit_progress(*ctx.events, p);
  };
  auto fail = [&](const std::string& message) {
    if (model && !voice_model_installed(ctx.data_dir, *model)) {
      std::error_code ec;
      fs::remove_all(voice_models_dir(ctx.data_dir, *model), ec);
    }
    VoiceModelProgress p = progress(id, "failed");
    p.error = message;
    finish(p);
  };
  if (!model) {
    fail("未知模型");
    return;
  }
  // An archive would be fetched in full (hundreds of MB) only to be thrown away: this
  // build has nothing that could use what it holds.
  if (!model->single_file) {
    fail(std::string(kVoiceUnavailable));
    return;
  }
  std::error_code ec;
  fs::create_directories(ctx.data_dir / "voice-models", ec);
  if (ec) {
    fail("创建模型目录失败: " + ec.message());
    return;
  }
  const fs::path dir = voice_models_dir(ctx.data_dir, *model);
  fs::create_directories(dir, ec);
  if (ec) {
    fail("创建目录失败: " + ec.message());
    return;
  }
  const std::string url = ctx.mirror_prefix + std::string(model->url);
  // A delete that raised the flag under the lock is never followed by the file appearing.
  auto commit = [&] {
    std::lock_guard lock(manager.mu);
    if (cancel->load()) throw AppError::io(std::string(kCancelled));
  };
  try {
    voice_download_file(ctx, id, url, dir / std::string(model->key_files.front()), cancel, commit);
  } catch (const AppError& e) {
    fail(e.text());
    return;
  } catch (const std::exception& e) {
    fail(e.what());
    return;
  }
  if (!voice_model_installed(ctx.data_dir, *model)) {
    fail("解压后关键文件缺失");
    return;
  }
  finish(progress(id, "done"));
}

}  // namespace tw::voice
