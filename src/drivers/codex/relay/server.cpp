// The relay's loopback listener and routes. One coroutine per connection, on its own
// strand, reads requests; the responses route converts the request, calls the provider
// through the shared HTTP client and answers with converted events as the provider's
// chunks arrive, or with one converted response object.
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <array>
#include <charconv>
#include <climits>
#include <deque>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/core/core.h"
#include "base/http/http.h"
#include "base/json/limited.h"
#include "base/text/text.h"
#include "dispatch/app.h"
#include "dispatch/args.h"
#include "dispatch/dispatcher.h"
#include "dispatch/reply.h"
#include "dispatch/runtime.h"
#include "drivers/codex/cli.h"
#include "drivers/codex/codex.h"
#include "drivers/codex/relay/convert/convert.h"
#include "drivers/codex/relay/convert/stream_writer.h"
#include "drivers/launch/cli_path.h"
#include "platform/sockets.h"

namespace tw::codex {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using relay::Json;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr int kSendBuffer = 4 << 20;
// asio::async_write's own condition sends at most 64 KiB a call, and each call's end is a
// handler posted to another io thread: the answer's blocks go in sends as large as the
// socket takes.
constexpr auto kLargeSends = [](const boost::system::error_code& ec, size_t) -> size_t {
  return ec ? 0 : size_t{kSendBuffer} * 2;
};
// A client must send each whole request within this.
constexpr auto kRequestTime = std::chrono::seconds(60);
constexpr std::string_view kLogTag = "[codex-relay]";

std::string random_hex(size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  size_t got = 0;
  while (got < bytes) {
    ssize_t n = getrandom(buf.data() + got, bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("no random source");
    }
    got += size_t(n);
  }
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : buf) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::string new_response_id() {
  std::string hex = random_hex(16);
  hex[12] = '4';                                                    // version 4
  hex[16] = "89ab"[std::stoi(hex.substr(16, 1), nullptr, 16) & 3];  // variant
  return "resp_" + hex;
}

bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A provider id from the path: decoded, and refused when it could name anything but one
// row (an encoded slash, a dot segment, a NUL).
std::optional<std::string> provider_segment(std::string_view raw) {
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%') {
      if (i + 2 >= raw.size()) return std::nullopt;
      int hi = hex_value(raw[i + 1]), lo = hex_value(raw[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += raw[i];
    }
  }
  if (out.empty() || out == "." || out == ".." ||
      out.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
    return std::nullopt;
  }
  return out;
}

bool valid_header_value(std::string_view v) {
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

std::string first_chars(std::string_view s, size_t n) {
  size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    i += len;
    ++count;
  }
  return lossy_utf8(s.substr(0, std::min(i, s.size())));
}

struct Reply {
  unsigned status = 200;
  std::string content_type;  // empty: no body
  std::string body;
};

Reply error_reply(unsigned status, std::string_view message) {
  return Reply{status, "application/json", relay_error_body(message)};
}

struct Upstream {
  std::string base_url;
  std::string api_key;
  std::vector<std::string> models;
};

std::optional<Upstream> resolve_relay_upstream(const store::StoreHandle& store,
                                               const std::string& provider_id) {
  try {
    store::ModelProvider p;
    {
      auto c = store.lock();
      p = store::load_model_provider(*c, provider_id);
    }
    std::string base = store::trim_unicode(p.openai_base_url);
    if (base.empty()) return std::nullopt;
    return Upstream{std::move(base), std::move(p.api_key), std::move(p.models)};
  } catch (...) {
    return std::nullopt;
  }
}

std::vector<std::pair<std::string, std::string>> relay_upstream_headers(
    const std::string& api_key) {
  std::vector<std::pair<std::string, std::string>> h{{"Content-Type", "application/json"}};
  if (valid_header_value(api_key)) h.emplace_back("Authorization", "Bearer " + api_key);
  return h;
}

// The provider sent nothing for the silence limit (curl's low-speed limit, not a connect
// time-out). Codex retries every 5xx and most 4xx about thirty times, so a silent provider
// would hold the turn for hours: the relay answers it with a failure Codex does not retry.
bool is_silence(const http::TransportError& e) {
  return e.timed_out() && std::string_view(e.what()).find("too slow") != std::string_view::npos;
}

std::string silence_text(std::chrono::seconds limit) {
  return "上游 " + std::to_string(limit.count()) + " 秒没有发送数据，已放弃本次请求";
}

Reply relay_upstream_error_response(long status, const std::string& body) {
  unsigned s = status >= 100 && status <= 999 ? unsigned(status) : 502;
  Json parsed = tw::json::parse_limited<Json>(body, false);
  if (!parsed.is_discarded())
    return Reply{s, "application/json",
                 parsed.dump(-1, ' ', false, Json::error_handler_t::replace)};
  return Reply{s, "text/plain; charset=utf-8", body};
}

// Large buffers the answer streams pass from one to the next. A long answer's events and
// text fill megabytes; taken fresh each answer, that memory is faulted in page by page
// every time (thousands of faults an answer, more time than the conversion itself). The
// pool keeps a few and never one that grew past kKeepBytes, so a huge answer does not
// hold its memory for ever.
class BufferPool {
 public:
  static constexpr size_t kKeep = 4;
  static constexpr size_t kKeepBytes = size_t{8} << 20;

  // An empty buffer; one kept from an earlier answer when there is one.
  std::string take() {
    std::lock_guard lock(mu_);
    if (free_.empty()) return {};
    std::string b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  // The smallest kept buffer that holds `bytes`, else the largest kept; empty when none is.
  std::string take_room(size_t bytes) {
    std::lock_guard lock(mu_);
    if (free_.empty()) return {};
    auto best = free_.begin();
    for (auto it = free_.begin(); it != free_.end(); ++it) {
      const bool fits = it->capacity() >= bytes, best_fits = best->capacity() >= bytes;
      if (fits ? !best_fits || it->capacity() < best->capacity() : !best_fits && it->capacity() > best->capacity())
        best = it;
    }
    std::string b = std::move(*best);
    free_.erase(best);
    return b;
  }
  void give(std::string&& b) {
    if (b.capacity() > kKeepBytes || b.capacity() < (size_t{64} << 10)) return;
    b.clear();
    std::lock_guard lock(mu_);
    if (free_.size() < kKeep) free_.push_back(std::move(b));
  }

 private:
  std::mutex mu_;
  std::vector<std::string> free_;
};

BufferPool& answer_buffers() {
  static BufferPool pool;
  return pool;
}

// The answer stream's conversion: upstream bytes in, event texts out, through buffers
// kept for the whole answer. It runs where the provider's bytes arrive, on the HTTP
// client's strand, so the next block is converted while the last one is written.
struct SseConverter {
  SseConverter(relay::ChatStreamState s, size_t max_line, std::string silence)
      : writer(with_pooled_text(std::move(s))),
        reader(max_line),
        max_line(max_line),
        silence(std::move(silence)),
        out(answer_buffers().take()) {
    writer.give_escape_buffer(answer_buffers().take());
  }
  ~SseConverter() {
    answer_buffers().give(std::move(out));
    answer_buffers().give(writer.take_message_text());
    answer_buffers().give(writer.take_escape_buffer());
  }
  SseConverter(const SseConverter&) = delete;
  SseConverter& operator=(const SseConverter&) = delete;
  static relay::ChatStreamState with_pooled_text(relay::ChatStreamState s) {
    if (s.message_text.empty()) s.message_text = answer_buffers().take();
    return s;
  }
  relay::ChatStreamWriter writer;
  http::SseLineReader reader;
  size_t max_line;
  std::string silence;
  bool finished = false;
  bool data_lines = false;
  std::string first_bytes;  // the start of the answer, to show when it is no event stream
  std::string out;
  // Passes what `out` holds on to the client; set by the answer stream that owns this.
  std::function<void()> pass_on;

  // A long answer's closing events repeat its text four times, megabytes at once. The
  // events waiting leave before they are made, so the client reads those meanwhile, and
  // they are made in a buffer that already has their room: growing one by megabytes faults
  // fresh pages in, milliseconds on a virtual machine, while the client waits.
  size_t texts_size() const {
    const relay::ChatStreamState& s = writer.state();
    return s.message_text.size() + s.reasoning_text.size();
  }
  void before_closing() {
    const size_t texts = texts_size();
    if (texts < kLongTexts) return;
    if (pass_on && !out.empty()) pass_on();
    if (!out.empty()) return;
    // The texts four times, a quarter more for their escapes, and the events around them.
    const size_t need = 4 * texts + texts / 4 + kLongTexts;
    if (out.capacity() >= need) return;
    std::string room = answer_buffers().take_room(need);
    if (room.capacity() > out.capacity()) std::swap(room, out);
    answer_buffers().give(std::move(room));
    out.reserve(need);
  }
  static constexpr size_t kLongTexts = size_t{64} << 10;
  // A chunk that gives a finish reason (a string; null in every other chunk) closes the
  // answer's items. A form this does not see closes them all the same, only without the
  // room made first.
  static bool names_finish_reason(std::string_view payload) {
    constexpr std::string_view kKey = "\"finish_reason\"";
    for (size_t at = payload.find(kKey); at != std::string_view::npos; at = payload.find(kKey, at + 1)) {
      std::string_view rest = helpers::trim_ascii(payload.substr(at + kKey.size()));
      if (!rest.starts_with(':')) continue;
      if (helpers::trim_ascii(rest.substr(1)).starts_with('"')) return true;
    }
    return false;
  }

  // A stream the provider did not finish ends as a failure, never as a completed
  // response holding what arrived so far. `final`: retrying cannot help.
  void fail(const std::string& message, bool final) {
    out += relay_sse_error_event(message);
    writer.fail(message, final, out);
    finished = true;
  }

  // True (and the stream ended with an error event) once a line was over the cap.
  bool overflowed() {
    if (finished) return true;
    if (reader.dropped_lines() == 0) return false;
    // An unbounded line would grow the buffer without end; the answer stops here.
    fail("上游流读取失败: 数据行超过 " + std::to_string(max_line) + " 字节", true);
    return true;
  }
  void line(std::string_view line) {
    if (overflowed()) return;
    if (line.size() < 5 || !line.starts_with("data:")) return;
    std::string_view payload = line.substr(5);
    payload = helpers::trim_ascii(payload);
    if (payload.empty()) return;
    data_lines = true;
    if (payload == "[DONE]") {
      if (!writer.state().started) return fail("上游流中没有可读的数据块", true);
      before_closing();
      finished = true;
      writer.finish(out);
      return;
    }
    // Only a long answer's chunks are looked through for it: a short one has no room to make.
    if (texts_size() >= kLongTexts && names_finish_reason(payload)) before_closing();
    writer.chunk(payload, out);
  }
  // A line as it came. A chunk that only adds to an open item (nearly every line of a long
  // answer) is read by the writer's scanner, which checks the bytes it reads; any other line
  // is made valid UTF-8 first, as the reader does.
  void raw_line(std::string_view raw) {
    if (overflowed()) return;
    if (raw.size() >= 5 && raw.starts_with("data:")) {
      std::string_view payload = helpers::trim_ascii(raw.substr(5));
      if (!payload.empty() && payload != "[DONE]") {
        data_lines = true;
        if (writer.chunk_if_scanned(payload, out)) return;
      }
    }
    if (is_valid_utf8(raw)) return line(raw);
    const std::string fixed = lossy_utf8(raw);
    line(fixed);
  }
  // Lines that repeat the frame of the chunk before them (nearly all of a long answer's)
  // are read in place by the writer; the reader takes each other line, and everything
  // while there is no frame.
  void feed(std::string_view chunk) {
    if (finished) return;
    if (first_bytes.size() < 200) first_bytes.append(chunk.substr(0, 200 - first_bytes.size()));
    auto on_line = [this](std::string_view l) { raw_line(l); };
    while (!chunk.empty() && !finished) {
      // At a line's start: nothing waits for its line feed (a line too long to keep is
      // counted as dropped as soon as it is passed over).
      if (reader.pending() == 0 && reader.dropped_lines() == 0) {
        chunk.remove_prefix(writer.frame_lines(chunk, max_line, out));
        if (chunk.empty()) break;
      }
      if (!writer.has_frame()) {
        reader.feed_unchecked(chunk, on_line);
        break;
      }
      const size_t nl = chunk.find('\n');
      const size_t line = nl == std::string_view::npos ? chunk.size() : nl + 1;
      reader.feed_unchecked(chunk.substr(0, line), on_line);
      chunk.remove_prefix(line);
    }
    overflowed();
  }
  void end(const std::optional<std::string>& error, bool silent) {
    if (finished) return;
    if (error && silent) return fail(silence, true);
    if (error) return fail("上游流读取失败: " + *error, false);
    // Closed without its end marker: complete only when the answer itself finished.
    if (!data_lines) return fail("上游响应不是事件流: " + first_chars(first_bytes, 120), true);
    if (!writer.state().started) return fail("上游流中没有可读的数据块", true);
    if (!writer.state().finish_reason_seen) return fail("上游流中断: 回答没有结束", false);
    before_closing();
    writer.finish(out);
    finished = true;
  }
};

// The chunked framing of an answer's blocks, none longer than kChunkBytes: Codex reads a
// megabyte chunk far more slowly than the same bytes in small chunks (in a burst, a fifth
// more of its own CPU and a third more time over a long answer), and 64 KiB chunks still
// cost it a few per cent more than 16 KiB ones or the bytes unchunked.
constexpr size_t kChunkBytes = size_t{16} << 10;

class ChunkFrames {
 public:
  void add(std::string_view data) {
    for (size_t at = 0; at < data.size(); at += kChunkBytes) {
      const size_t n = std::min(kChunkBytes, data.size() - at);
      Head& h = heads_.emplace_back();
      const auto r = std::to_chars(h.text, h.text + sizeof h.text - 2, n, 16);
      r.ptr[0] = '\r';
      r.ptr[1] = '\n';
      buffers_.emplace_back(h.text, size_t(r.ptr + 2 - h.text));
      buffers_.emplace_back(data.data() + at, n);
      buffers_.emplace_back("\r\n", 2);
    }
  }
  void add_last() { buffers_.emplace_back("0\r\n\r\n", 5); }
  const std::vector<asio::const_buffer>& buffers() const { return buffers_; }

 private:
  struct Head {
    char text[20];
  };
  std::deque<Head> heads_;  // never moves its elements, which the buffers point into
  std::vector<asio::const_buffer> buffers_;
};

// What the provider's streamed answer has delivered so far. The HTTP client fills it on
// its own strand; the answering coroutine drains it after each wake-up.
struct Pipe {
  using Wake = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  explicit Pipe(const asio::any_io_executor& ex) : wake(ex, 1) {}
  ~Pipe() {
    // The answer's last block is usually its largest (the closing events repeat the text).
    for (std::string& b : spare) answer_buffers().give(std::move(b));
    for (std::string& b : events) answer_buffers().give(std::move(b));
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  std::mutex mu;
  // An error page's bytes, kept as they came.
  std::string data;
  // Blocks of converted events not yet taken, in order; the writer takes them all and
  // gives the buffers back, so a long answer is neither copied again nor regrown.
  std::vector<std::string> events;
  std::vector<std::string> spare;
  bool head = false;
  long status = 0;
  std::string status_text;
  bool done = false;
  std::optional<std::string> error;
  bool silent = false;  // the error is the provider's silence
  // Set before the exchange starts; used by the client's strand while the answer
  // arrives, and once more when the exchange is over, never at the same time.
  std::unique_ptr<SseConverter> conv;
  bool converting = false;  // a success status came: the body is converted
  bool finished = false;    // the converted stream has ended
  // Whenever nothing waits to be written before them, the provider's side sends converted
  // events to Codex's socket itself, without waiting: a fast answer then passes in one
  // handler a read, with no hand-over to the answering coroutine. -1: before the answer's
  // head and after the coroutine's end, when only the coroutine may touch the socket.
  int direct_fd = -1;
  int socket_fd = -1;    // Codex's socket, for direct_fd once the answer's head is queued
  bool writing = false;  // the coroutine is writing blocks it took
  bool head_queued = false;
  bool first_passed = false;  // the first events went on ahead of the reads after them
  bool may_send_direct() const { return direct_fd >= 0 && !writing && events.empty() && !broken; }
  // The answer's head goes first, sent by whichever side writes first (under `mu`): the
  // provider's side, as soon as a success status came, need not wait for the coroutine,
  // which shares its thread and runs only once the read that brought the status is over.
  void queue_head() {
    if (head_queued) return;
    head_queued = true;
    unsent.insert(0, stream_head());
    direct_fd = socket_fd;
  }
  static const std::string& stream_head() {
    static const std::string text = [] {
      bhttp::response<bhttp::empty_body> res{bhttp::status::ok, 11};
      res.set(bhttp::field::content_type, "text/event-stream");
      res.set(bhttp::field::cache_control, "no-cache");
      res.chunked(true);
      res.keep_alive(true);
      std::ostringstream os;
      os << res.base();
      return os.str();
    }();
    return text;
  }
  // The framed bytes of a direct send the socket did not take; they go first, as they are.
  std::string unsent;
  bool broken = false;  // a direct send failed: Codex went away
  Wake wake;
  void notify() { wake.try_send(boost::system::error_code{}); }
  // What waits in `unsent`, then `data` as chunks of the chunked answer, sent without
  // waiting (under `mu`, when may_send_direct()). What the socket did not take is kept in
  // `unsent`, for the coroutine, which waits until it can write; false then, and the
  // coroutine must be woken.
  bool send_direct(std::string_view data) {
    ChunkFrames frames;
    frames.add(data);
    const auto& buffers = frames.buffers();
    std::vector<iovec> iov;
    iov.reserve(buffers.size() + 1);
    size_t total = 0;
    std::string before;
    before.swap(unsent);
    if (!before.empty()) {
      iov.push_back(iovec{before.data(), before.size()});
      total += before.size();
    }
    for (const asio::const_buffer& b : buffers) {
      iov.push_back(iovec{const_cast<void*>(b.data()), b.size()});
      total += b.size();
    }
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = std::min<size_t>(iov.size(), IOV_MAX);
    ssize_t n;
    do {
      n = ::sendmsg(direct_fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      broken = true;
      return false;
    }
    size_t sent = n < 0 ? 0 : size_t(n);
    if (sent == total) return true;
    for (const iovec& v : iov) {
      const size_t skip = std::min(sent, v.iov_len);
      unsent.append(static_cast<const char*>(v.iov_base) + skip, v.iov_len - skip);
      sent -= skip;
    }
    return false;
  }
  // The converter's new events to the writer (under `mu`).
  void hand_over() {
    if (!conv->out.empty()) {
      events.push_back(std::move(conv->out));
      if (spare.empty()) {
        conv->out = std::string();
      } else {
        conv->out = std::move(spare.back());
        spare.pop_back();
      }
    }
    finished = conv->finished;
  }
  // Buffers the writer is done with (under `mu`); a few are kept for the next blocks.
  void give_back(std::vector<std::string>& blocks) {
    for (std::string& b : blocks) {
      if (spare.size() >= 8) break;
      b.clear();
      spare.push_back(std::move(b));
    }
    blocks.clear();
  }
};

}  // namespace

// ---------------------------------------------------------------------------------------
// Public helpers

const std::string& codex_relay_key() {
  static const std::string key = "twr-" + random_hex(32);
  return key;
}

std::vector<std::string> relay_placeholder_catalog(const std::vector<std::string>& login_models) {
  return login_models.empty() ? kRelayPlaceholders : login_models;
}

std::string chat_completions_url(std::string_view base_url) {
  std::string base(base_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  size_t slash = base.rfind('/');
  std::string_view last = slash == std::string::npos ? std::string_view(base)
                                                     : std::string_view(base).substr(slash + 1);
  bool version = false;
  if (last.size() >= 2 && last[0] == 'v') {
    size_t i = 1;
    while (i < last.size() && last[i] >= '0' && last[i] <= '9') ++i;
    if (i > 1) {
      version = true;
      for (size_t j = i; j < last.size(); ++j) {
        if (last[j] < 'a' || last[j] > 'z') version = false;
      }
    }
  }
  return base + (version ? "/chat/completions" : "/v1/chat/completions");
}

std::string relay_error_body(std::string_view message) {
  Json j{{"error", Json{{"message", std::string(message)}, {"type", "tarnwheel_relay_error"}}}};
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string relay_sse_error_event(std::string_view message) {
  Json j{{"error", Json{{"message", std::string(message)}}}, {"type", "error"}};
  return "event: error\ndata: " + j.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n\n";
}

// ---------------------------------------------------------------------------------------
// The server

struct RelayServer::Impl : std::enable_shared_from_this<RelayServer::Impl> {
  Impl(asio::io_context& io, store::StoreHandle store, std::vector<std::string> catalog,
       std::string key, RelayOptions options, std::function<void()> on_end)
      : io(io),
        acceptor(asio::make_strand(io)),
        store(std::move(store)),
        catalog(std::move(catalog)),
        key(std::move(key)),
        options(options),
        on_end(std::move(on_end)),
        provider_client(std::make_shared<http::Client>(io.get_executor())) {}

  asio::io_context& io;
  tcp::acceptor acceptor;
  store::StoreHandle store;
  const std::vector<std::string> catalog;
  const std::string key;
  const RelayOptions options;
  std::function<void()> on_end;
  // One client for every request, so a provider's connection (and its TLS session) is kept
  // between Codex's requests instead of opened again for each turn and each tool result.
  // It has its own strand, not one inside a connection's: the provider's next bytes are
  // read and converted there while a connection's coroutine writes the last ones.
  const std::shared_ptr<http::Client> provider_client;
  uint16_t port = 0;
  // Responses being answered right now.
  std::atomic<int> answering{0};

  asio::awaitable<void> accept_loop() {
    auto self = shared_from_this();
    for (;;) {
      tcp::socket socket(asio::make_strand(io));
      const boost::system::error_code ec = co_await platform::accept_cloexec(acceptor, socket);
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) break;
      if (ec) {
        if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space) continue;
        log_line(kLogTag, "serve 退出: " + ec.message());
        break;
      }
      // Events go out as soon as they are converted; small writes must not wait for an
      // acknowledgement of the one before.
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      // A long answer converted in one read goes into the socket in one send: with the
      // autotuned buffer the kernel takes 64 KiB at a time, and every rest is another
      // hand-over to the answering coroutine and another thread woken.
      socket.set_option(asio::socket_base::send_buffer_size(kSendBuffer), ignored);
      auto ex = socket.get_executor();
      asio::co_spawn(ex, serve_connection(self, std::move(socket)), asio::detached);
    }
    if (on_end) {
      auto f = std::move(on_end);
      on_end = nullptr;
      f();
    }
  }

  static asio::awaitable<void> write_reply(beast::tcp_stream& stream, const Reply& r,
                                           bool keep_alive) {
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(r.status), 11};
    if (!r.content_type.empty()) res.set(bhttp::field::content_type, r.content_type);
    res.keep_alive(keep_alive);
    res.body() = r.body;
    res.prepare_payload();
    co_await bhttp::async_write(stream, res, kTuple);
  }

  static asio::awaitable<void> serve_connection(std::shared_ptr<Impl> self, tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    for (;;) {
      bhttp::request_parser<bhttp::string_body> parser;
      parser.header_limit(64 * 1024);
      parser.body_limit(self->options.max_request_body);
      stream.expires_after(kRequestTime);
      auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, kTuple);
      if (ec == bhttp::error::body_limit) {
        stream.expires_after(kRequestTime);
        {
          const Reply reply = error_reply(413, "请求体过大");
          co_await write_reply(stream, reply, false);
        }
        break;
      }
      if (ec) break;
      auto req = parser.release();
      stream.expires_never();
      bool keep = co_await self->handle(stream, req);
      if (!keep || !req.keep_alive()) break;
    }
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  }

  // Answers one request; false when the connection must close afterwards.
  asio::awaitable<bool> handle(beast::tcp_stream& stream, bhttp::request<bhttp::string_body>& req) {
    std::string_view target = req.target();
    std::string_view path = target.substr(0, target.find('?'));
    std::vector<std::string_view> segs;
    if (!path.empty() && path.front() == '/') {
      std::string_view rest = path.substr(1);
      for (;;) {
        size_t slash = rest.find('/');
        segs.push_back(rest.substr(0, slash));
        if (slash == std::string_view::npos) break;
        rest = rest.substr(slash + 1);
      }
    }
    bool keep = req.keep_alive();
    enum { kNone, kResponses, kModels } route = kNone;
    if (segs.size() == 3 && segs[1] == "v1" && segs[2] == "responses") route = kResponses;
    if (segs.size() == 3 && segs[1] == "v1" && segs[2] == "models") route = kModels;
    std::optional<std::string> provider = route == kNone ? std::nullopt : provider_segment(segs[0]);
    if (!provider) {
      {
        const Reply reply = Reply{404, "", ""};
        co_await write_reply(stream, reply, keep);
      }
      co_return keep;
    }
    auto method = req.method();
    bool allowed = route == kResponses ? (method == bhttp::verb::post || method == bhttp::verb::get)
                                       : method == bhttp::verb::get;
    if (!allowed) {
      {
        const Reply reply = Reply{405, "", ""};
        co_await write_reply(stream, reply, keep);
      }
      co_return keep;
    }
    // Only the Codex processes this program started know the key; anything else on this
    // machine (or a web page posting to 127.0.0.1) must not spend the user's provider keys.
    std::string_view auth = req[bhttp::field::authorization];
    if (!auth.starts_with("Bearer ") || !same_secret(auth.substr(7), key)) {
      {
        const Reply reply = error_reply(401, "中转密钥无效");
        co_await write_reply(stream, reply, keep);
      }
      co_return keep;
    }
    if (route == kModels) {
      {
        const Reply reply = models_reply();
        co_await write_reply(stream, reply, keep);
      }
      co_return keep;
    }
    if (method == bhttp::verb::get) {
      {
        const Reply reply =
            Reply{426, "text/plain; charset=utf-8", "websocket 不支持，请用 HTTP POST"};
        co_await write_reply(stream, reply, false);
      }
      co_return false;
    }
    ++answering;
    struct Done {
      std::atomic<int>& n;
      ~Done() { --n; }
    } done{answering};
    co_return co_await responses(stream, *provider, req.body(), keep);
  }

  Reply models_reply() {
    std::string text;
    try {
      auto c = store.lock();
      text = store::load_model_provider(*c, "codex-oauth").codex_model_catalog_json;
    } catch (...) {
      text.clear();
    }
    if (text.empty())
      return error_reply(404, "模型目录未同步,请在 Codex OAuth 详情页点击「更新模型ID列表」");
    return Reply{200, "application/json", std::move(text)};
  }

  asio::awaitable<bool> responses(beast::tcp_stream& stream, const std::string& provider_id,
                                  std::string& raw, bool keep) {
    auto up = resolve_relay_upstream(store, provider_id);
    if (!up) {
      {
        const Reply reply =
            error_reply(404, "未找到供应商或其 OpenAI 接口地址为空: " + provider_id);
        co_await write_reply(stream, reply, keep);
      }
      co_return keep;
    }
    Json body;
    std::optional<Reply> refused;
    try {
      body = tw::json::parse_limited<Json>(raw);
    } catch (const std::exception& e) {
      refused = error_reply(400, std::string("请求体非合法 JSON: ") + e.what());
    }
    if (refused) {
      co_await write_reply(stream, *refused, keep);
      co_return keep;
    }
    raw.clear();
    raw.shrink_to_fit();
    Json echo = relay::request_echo_subset(body);
    relay::ResponsesRequest request;
    try {
      request = relay::read_responses_request(std::move(body));
    } catch (const std::exception& e) {
      refused = error_reply(400, std::string("请求体不符合 Responses 结构: ") + e.what());
    }
    if (refused) {
      co_await write_reply(stream, *refused, keep);
      co_return keep;
    }
    relay::RelayChatRequest built = relay::build_relay_chat_request(request);
    built.chat.model = placeholder_to_provider_model(catalog, up->models, request.model);
    log_line(kLogTag, "→ provider=" + provider_id + " placeholder=" + request.model + " → model=" +
                          built.chat.model + " stream=" + (request.stream ? "true" : "false"));
    http::Request upstream;
    upstream.method = "POST";
    upstream.url = chat_completions_url(up->base_url);
    upstream.headers = relay_upstream_headers(up->api_key);
    upstream.body = relay::write_chat_request(built.chat);
    upstream.connect_timeout = options.connect_timeout;
    upstream.idle_timeout = options.silence_timeout;
    // A fast provider's answer arrives in a few large reads rather than many small ones:
    // each read's events go to Codex in one send, and a megabyte a read takes less of the
    // relay's CPU and time in a long burst than a quarter of it did.
    upstream.receive_buffer = 1024L * 1024;
    request = {};
    if (built.chat.stream) {
      co_return co_await stream_answer(stream, std::move(upstream), std::move(echo),
                                       std::move(built.tool_map));
    }
    co_return co_await whole_answer(stream, std::move(upstream), echo, built.tool_map, keep);
  }

  static void log_failure(const std::string& url, const std::string& status_text,
                          const std::string& body) {
    log_line(kLogTag, "✗ 上游 " + url + " 返回 " + status_text + ": " + first_chars(body, 400));
  }

  asio::awaitable<bool> whole_answer(beast::tcp_stream& stream, http::Request upstream,
                                     const Json& echo, const relay::RelayToolMap& map, bool keep) {
    auto head = std::make_shared<std::atomic<bool>>(false);
    upstream.on_head = [head](long, const std::string&) { head->store(true); };
    std::string url = upstream.url;
    http::Client& client = *provider_client;
    http::Response resp;
    std::optional<Reply> failed;
    try {
      resp = co_await client.send(std::move(upstream));
    } catch (const http::TransportError& e) {
      std::string prefix = head->load() ? "读取上游响应失败: " : "连接上游失败: ";
      failed = is_silence(e) ? error_reply(400, silence_text(options.silence_timeout))
                             : error_reply(502, prefix + e.what());
    } catch (const std::exception& e) {
      std::string prefix = head->load() ? "读取上游响应失败: " : "连接上游失败: ";
      failed = error_reply(502, prefix + e.what());
    }
    if (failed) {
      co_await write_reply(stream, *failed, keep);
      co_return keep;
    }
    if (resp.status < 200 || resp.status > 299) {
      log_failure(url, resp.status_text, resp.body);
      {
        const Reply reply = relay_upstream_error_response(resp.status, resp.body);
        co_await write_reply(stream, reply, keep);
      }
      co_return keep;
    }
    Json answer;
    try {
      answer = tw::json::parse_limited<Json>(resp.body);
    } catch (const std::exception& e) {
      failed = error_reply(502, std::string("上游响应非合法 JSON: ") + e.what());
    }
    if (failed) {
      co_await write_reply(stream, *failed, keep);
      co_return keep;
    }
    Json out = relay::chat_completion_to_response(answer, echo, map);
    const Reply reply{200, "application/json",
                      out.dump(-1, ' ', false, Json::error_handler_t::replace)};
    co_await write_reply(stream, reply, keep);
    co_return keep;
  }

  asio::awaitable<bool> stream_answer(beast::tcp_stream& stream, http::Request upstream, Json echo,
                                      relay::RelayToolMap map) {
    auto ex = stream.get_executor();
    auto pipe = std::make_shared<Pipe>(ex);
    pipe->socket_fd = stream.socket().native_handle();
    // However this frame ends, the provider's side never sends on the socket after it.
    struct TakeBack {
      Pipe& pipe;
      ~TakeBack() {
        std::lock_guard lock(pipe.mu);
        pipe.direct_fd = -1;
        pipe.socket_fd = -1;
      }
    } take_back{*pipe};
    pipe->conv = std::make_unique<SseConverter>(
        relay::new_chat_stream_state(new_response_id(), std::move(echo), std::move(map)),
        options.max_upstream_line, silence_text(options.silence_timeout));
    pipe->conv->pass_on = [p = pipe.get()] { pass_on(*p); };
    std::string url = upstream.url;
    upstream.on_chunks_end = [pipe] {
      bool convert;
      {
        std::lock_guard lock(pipe->mu);
        convert = pipe->converting;
      }
      if (convert) pass_on(*pipe);
    };
    upstream.on_head = [pipe](long status, const std::string& text) {
      {
        std::lock_guard lock(pipe->mu);
        pipe->head = true;
        pipe->status = status;
        pipe->status_text = text;
        pipe->converting = status >= 200 && status <= 299;
        // The head leaves now, not with the first events: those wait for the conversion
        // of the read that brought the status, and Codex can take the head meanwhile.
        if (pipe->converting) {
          pipe->queue_head();
          if (pipe->may_send_direct()) pipe->send_direct({});
        }
      }
      pipe->notify();
    };
    auto client = provider_client;
    // Shared with the upstream task: its slot must outlive this frame if Codex goes first.
    auto cancel = std::make_shared<asio::cancellation_signal>();
    asio::co_spawn(ex, run_upstream(pipe, client, cancel, std::move(upstream)),
                   asio::bind_cancellation_slot(cancel->slot(), asio::detached));
    // Once the upstream task has finished, its slot handler is gone with it: emit only
    // while it still runs (both run on this connection's strand).
    auto stop_upstream = [&] {
      bool running;
      {
        std::lock_guard lock(pipe->mu);
        running = !pipe->done;
      }
      if (running) cancel->emit(asio::cancellation_type::terminal);
    };

    // The status decides the answer: wait for it (or for a failure to connect).
    while (!head_or_done(*pipe)) co_await pipe->wake.async_receive(kTuple);
    long status = 0;
    std::string status_text;
    bool silent = false;
    {
      std::lock_guard lock(pipe->mu);
      silent = pipe->silent;
      if (!pipe->head) {
        std::string err = pipe->error.value_or("no answer");
        pipe->data.clear();
        status = -1;
        status_text = err;
      } else {
        status = pipe->status;
        status_text = pipe->status_text;
      }
    }
    if (status == -1) {
      const Reply reply = silent ? error_reply(400, silence_text(options.silence_timeout))
                                 : error_reply(502, "连接上游失败: " + status_text);
      co_await write_reply(stream, reply, true);
      co_return true;
    }
    if (status < 200 || status > 299) {
      std::string body;
      // An error page is read whole, but only up to the request bound.
      while (!take_body(*pipe, body) && body.size() <= options.max_request_body) {
        co_await pipe->wake.async_receive(kTuple);
      }
      stop_upstream();
      log_failure(url, status_text, body);
      {
        const Reply reply = relay_upstream_error_response(status, body);
        co_await write_reply(stream, reply, true);
      }
      co_return true;
    }
    log_line(kLogTag, "✓ 上游 " + url + " " + status_text);

    {
      // A status that came only with the exchange's end queued no head yet.
      std::lock_guard lock(pipe->mu);
      pipe->queue_head();
    }
    std::vector<std::string> events;
    std::string unsent;
    for (;;) {
      bool finished, broken;
      {
        std::lock_guard lock(pipe->mu);
        events.swap(pipe->events);
        unsent.swap(pipe->unsent);
        finished = pipe->finished;
        broken = pipe->broken;
        pipe->writing = true;
      }
      if (finished) events.emplace_back("data: [DONE]\n\n");
      bool written = !broken;
      if (written && !unsent.empty()) {
        auto [ec, n] = co_await asio::async_write(stream, asio::buffer(unsent), kLargeSends, kTuple);
        written = !ec;
        unsent.clear();
      }
      if (written) written = co_await write_chunk(stream, events, finished);
      {
        std::lock_guard lock(pipe->mu);
        pipe->give_back(events);
        pipe->writing = false;
      }
      if (!written) {
        // Codex went away: drop the provider's answer with it.
        stop_upstream();
        co_return false;
      }
      if (finished) break;
      bool idle;
      {
        std::lock_guard lock(pipe->mu);
        idle = pipe->events.empty() && pipe->unsent.empty() && !pipe->finished && !pipe->broken;
      }
      if (idle) co_await pipe->wake.async_receive(kTuple);
    }
    stop_upstream();
    co_return true;
  }

  // The blocks as chunks of the chunked answer (nothing when they are empty), and the last
  // chunk in the same write if asked.
  static asio::awaitable<bool> write_chunk(beast::tcp_stream& stream,
                                           const std::vector<std::string>& blocks, bool last) {
    ChunkFrames frames;
    for (const std::string& b : blocks) frames.add(b);
    if (last) frames.add_last();
    boost::system::error_code ec;
    if (!frames.buffers().empty()) {
      std::tie(ec, std::ignore) = co_await asio::async_write(stream, frames.buffers(), kLargeSends, kTuple);
    }
    co_return !ec;
  }

  static http::ChunkHandler pipe_writer(std::shared_ptr<Pipe> pipe) {
    return [pipe](std::string_view chunk) {
      bool convert;
      {
        std::lock_guard lock(pipe->mu);
        convert = pipe->converting;
        if (!convert) pipe->data.append(chunk);
      }
      if (!convert) {
        pipe->notify();
        return true;
      }
      // The events wait for the end of this read, so a fast answer goes on in a few large
      // writes (each one wakes Codex's reader); a huge read passes them on before that.
      // The first events leave as soon as a few lines are converted, while the rest of
      // the first reads is: the client reads on until the socket is empty, a megabyte or
      // more and milliseconds of conversion before the events would otherwise go.
      if (!pipe->first_passed) {
        const size_t nl = chunk.size() > kFirstBytes ? chunk.find('\n', kFirstBytes) : std::string_view::npos;
        const size_t first = nl == std::string_view::npos ? chunk.size() : nl + 1;
        pipe->conv->feed(chunk.substr(0, first));
        chunk.remove_prefix(first);
        if (!pipe->conv->out.empty()) {
          pipe->first_passed = true;
          if (!pass_on(*pipe)) return false;
        }
        if (chunk.empty()) return true;
      }
      pipe->conv->feed(chunk);
      if (pipe->conv->out.size() < kPassOnBytes) return true;
      return pass_on(*pipe);
    };
  }

  static constexpr size_t kPassOnBytes = size_t{1} << 20;
  static constexpr size_t kFirstBytes = size_t{16} << 10;

  // The converted events so far to Codex: sent at once while the coroutine waits with
  // nothing queued, else handed to it. False once Codex has gone.
  static bool pass_on(Pipe& pipe) {
    {
      std::lock_guard lock(pipe.mu);
      if (pipe.may_send_direct() && !pipe.conv->finished) {
        const bool all = pipe.conv->out.empty() || pipe.send_direct(pipe.conv->out);
        pipe.conv->out.clear();
        if (all) return true;  // nobody to wake
      } else {
        pipe.hand_over();
      }
    }
    pipe.notify();
    std::lock_guard lock(pipe.mu);
    return !pipe.broken;
  }

  // The exchange is over: the converter reads the end (no body callback runs any more).
  static void close_pipe(Pipe& pipe, const http::Response& r, std::optional<std::string> error,
                         bool silent) {
    std::string raw;
    bool convert;
    {
      std::lock_guard lock(pipe.mu);
      if (!pipe.head && !error) {
        pipe.head = true;
        pipe.status = r.status;
        pipe.status_text = r.status_text;
        // No head was reported: what arrived is read now.
        if (r.status >= 200 && r.status <= 299) pipe.converting = true, raw.swap(pipe.data);
      }
      convert = pipe.converting;
    }
    if (convert) {
      pipe.conv->feed(raw);
      pipe.conv->end(error, silent);
    }
    {
      std::lock_guard lock(pipe.mu);
      pipe.done = true;
      pipe.error = std::move(error);
      pipe.silent = silent;
      if (convert) pipe.hand_over();
    }
    pipe.notify();
  }

  // The provider's streamed exchange; `cancel` is kept alive with it.
  static asio::awaitable<void> run_upstream(std::shared_ptr<Pipe> pipe,
                                            std::shared_ptr<http::Client> client,
                                            std::shared_ptr<asio::cancellation_signal> cancel,
                                            http::Request upstream) {
    (void)cancel;
    std::optional<std::string> error;
    bool silent = false;
    http::Response r;
    try {
      r = co_await client->stream(std::move(upstream), pipe_writer(pipe));
    } catch (const http::TransportError& e) {
      error = e.what();
      silent = is_silence(e);
    } catch (const std::exception& e) {
      error = e.what();
    }
    close_pipe(*pipe, r, std::move(error), silent);
  }

  static bool head_or_done(Pipe& pipe) {
    std::lock_guard lock(pipe.mu);
    return pipe.head || pipe.done;
  }

  // Moves what arrived into `body`; true once the exchange is over.
  static bool take_body(Pipe& pipe, std::string& body) {
    std::lock_guard lock(pipe.mu);
    body += pipe.data;
    pipe.data.clear();
    return pipe.done;
  }

};

std::shared_ptr<RelayServer> RelayServer::start(asio::io_context& io, store::StoreHandle store,
                                                std::vector<std::string> catalog, std::string key,
                                                RelayOptions options,
                                                std::function<void()> on_end) {
  auto impl = std::make_shared<Impl>(io, std::move(store), std::move(catalog), std::move(key),
                                     options, std::move(on_end));
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  platform::open_cloexec(impl->acceptor, ep.protocol());
  impl->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl->acceptor.bind(ep);
  impl->acceptor.listen(asio::socket_base::max_listen_connections);
  impl->acceptor.native_non_blocking(true);
  impl->port = impl->acceptor.local_endpoint().port();
  asio::co_spawn(impl->acceptor.get_executor(), impl->accept_loop(), asio::detached);
  return std::shared_ptr<RelayServer>(new RelayServer(std::move(impl)));
}

RelayServer::~RelayServer() {
  stop();
}

uint16_t RelayServer::port() const {
  return impl_->port;
}
const std::vector<std::string>& RelayServer::catalog() const {
  return impl_->catalog;
}
bool RelayServer::answering() const {
  return impl_->answering.load() > 0;
}

void RelayServer::stop() {
  asio::post(impl_->acceptor.get_executor(), [impl = impl_] {
    boost::system::error_code ec;
    impl->acceptor.close(ec);
  });
}

// ---------------------------------------------------------------------------------------
// The slot

CodexRelaySlot::Status CodexRelaySlot::status() {
  std::lock_guard lock(mu_);
  if (!running_) return {};
  return Status{running_->port(), running_->catalog()};
}

namespace {

// The program's relays answer on one event loop of their own, run by one thread. On the
// shared pool every read of the provider and every send to Codex was a hand-over that
// woke another io thread: a long answer spent more CPU in those wake-ups than in its
// conversion, and the user waited on them. It lives as long as the process, so a relay
// still answering when its application goes keeps a loop to finish on.
asio::io_context& relay_loop() {
  static asio::io_context* const loop = [] {
    auto* io = new asio::io_context(1);
    std::thread([io] {
      auto work = asio::make_work_guard(*io);
      io->run();
    }).detach();
    return io;
  }();
  return *loop;
}

std::shared_ptr<CodexRelaySlot> slot_of(dispatch::App& app) {
  if (auto s = app.try_state<CodexRelaySlot>()) return s;
  app.manage(std::make_shared<CodexRelaySlot>());
  return app.try_state<CodexRelaySlot>();
}
}  // namespace

void ensure_codex_relay(dispatch::App& app, const store::StoreHandle& store, RelayOptions options) {
  auto slot = slot_of(app);
  {
    std::lock_guard lock(slot->mu_);
    if (slot->running_) return;
  }
  try {
    // A Codex the user configured by path counts as installed, as it does for launches.
    std::optional<std::string> configured;
    {
      auto c = store.lock();
      configured = store::get_cli_path(*c, store::CliKind::kCodex);
    }
    std::optional<std::string_view> view;
    if (configured) view = *configured;
    cli_path::resolve_cli_binary(codex::kCodexCli, view);
  } catch (...) {
    return;  // the relay serves only Codex
  }
  std::vector<std::string> login_models;
  try {
    auto c = store.lock();
    login_models = store::load_model_provider(*c, "codex-oauth").models;
  } catch (const std::exception& e) {
    log_line("[codex-relay]", std::string("login provider unreadable, its models unknown: ") + e.what());
  }
  auto self = std::make_shared<std::weak_ptr<RelayServer>>();
  std::shared_ptr<RelayServer> server;
  try {
    std::weak_ptr<CodexRelaySlot> weak_slot = slot;
    server = RelayServer::start(relay_loop(), store, relay_placeholder_catalog(login_models),
                                codex_relay_key(), options, [weak_slot, self] {
                                  // Serving ended: free the slot so the next launch starts a new
                                  // relay.
                                  auto s = weak_slot.lock();
                                  if (!s) return;
                                  std::shared_ptr<RelayServer> gone;
                                  std::lock_guard lock(s->mu_);
                                  if (s->running_ && s->running_ == self->lock())
                                    gone = std::move(s->running_);
                                });
    *self = server;
  } catch (const std::exception& e) {
    log_line(kLogTag, std::string("懒启动失败(非致命): ") + e.what());
    return;
  }
  std::lock_guard lock(slot->mu_);
  if (slot->running_) {
    server->stop();
    return;
  }
  log_line(kLogTag, "懒启动于 127.0.0.1:" + std::to_string(server->port()));
  slot->running_ = std::move(server);
}

CodexRelaySlot::Status codex_relay_status(dispatch::App& app) {
  auto slot = app.try_state<CodexRelaySlot>();
  if (!slot) return {};
  return slot->status();
}

namespace {

// A Codex process launched against the relay on `port` is still there: its turn may ask
// the relay again at any moment.
bool codex_uses_port(dispatch::App& app, uint16_t port) {
  auto driver = app.try_state<CodexDriver>();
  if (!driver) return false;
  const std::string prefix = "http://127.0.0.1:" + std::to_string(port) + "/";
  return driver->procs().with([&](auto& map) {
    for (const auto& [task, proc] : map) {
      if (proc && proc->launch_key.base_url && proc->launch_key.base_url->starts_with(prefix)) return true;
    }
    return false;
  });
}

bool relay_in_use(dispatch::App& app, const RelayServer& server) {
  return server.answering() || codex_uses_port(app, server.port());
}

asio::awaitable<void> stop_when_unused(dispatch::App* app, std::shared_ptr<RelayServer> server,
                                       std::chrono::milliseconds poll) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (relay_in_use(*app, *server)) {
    timer.expires_after(poll);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) break;
  }
  server->stop();
}

}  // namespace

void stop_codex_relay(dispatch::App& app, std::chrono::milliseconds poll) {
  auto slot = app.try_state<CodexRelaySlot>();
  if (!slot) return;
  std::shared_ptr<RelayServer> server;
  {
    std::lock_guard lock(slot->mu_);
    server = std::move(slot->running_);
  }
  if (!server) return;
  if (!relay_in_use(app, *server)) {
    server->stop();
    return;
  }
  // Out of the slot, so the next launch gets a relay with the new catalog; still
  // listening, because a live turn's Codex knows only this port.
  log_line(kLogTag, "旧中转 127.0.0.1:" + std::to_string(server->port()) + " 仍在使用，用完后停止");
  asio::co_spawn(app.io(), stop_when_unused(&app, std::move(server), poll), asio::detached);
}

}  // namespace tw::codex
