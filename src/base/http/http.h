// HTTP pieces the drivers share: an asynchronous client (libcurl's multi interface
// driven from the Asio event loop) and the line reader of server-sent event streams,
// which splits a body arriving in arbitrary chunks into lines, caps their length and
// decodes them as UTF-8 only once they are whole, so a character split between two
// chunks arrives intact.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/core/asio_fwd.h"
#include "base/core/core.h"

namespace tw::http {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // "Name", "value"
  std::optional<std::string> body;
  // Basic authentication as "user:password"; never logged.
  std::optional<std::string> basic_auth;
  std::chrono::milliseconds connect_timeout = 10s;
  // The whole exchange; none means no limit (event streams).
  std::optional<std::chrono::milliseconds> total_timeout;
  // Fails the exchange when no byte arrives for this long (whole seconds).
  std::optional<std::chrono::seconds> idle_timeout;
  // Talk to the URL's host directly whatever the proxy variables say. Loopback servers
  // are always reached directly, whatever this says.
  bool direct = false;
  // Send everything through this proxy (no scheme: http), loopback URLs included: the
  // user chose it for this exchange. Ignored when `direct` is set.
  std::optional<std::string> proxy;
  // Called once the status line and headers have arrived, before any body byte (a relay
  // must know the status before it starts answering its own client).
  std::function<void(long status, const std::string& status_text)> on_head;
  // The same moment, with the body length the answer announced (none without one), for
  // callers that report progress.
  std::function<void(long status, const std::string& status_text, std::optional<uint64_t> length)> on_head_length;
  // Follow up to 5 redirects, to http and https URLs only (downloads from hosts that send
  // their files from elsewhere).
  bool follow_redirects = false;
  // Called once the body chunks that one read of the connection delivered have all been
  // handed over (never between two of them), so a relay can pass them on in one write.
  std::function<void()> on_chunks_end;
  // Bytes curl hands over per body chunk (its default is 16 KiB); large downloads take
  // fewer, larger chunks.
  std::optional<long> receive_buffer;
};

struct Response {
  long status = 0;
  std::string status_text;  // "400 Bad Request": the code and the reason phrase
  std::string body;         // empty for a streamed exchange
};

// A transport failure (refused, reset, timed out, unreadable body); what() is curl's text.
class TransportError : public std::runtime_error {
 public:
  TransportError(std::string text, bool timed_out) : std::runtime_error(std::move(text)), timed_out_(timed_out) {}
  bool timed_out() const { return timed_out_; }

 private:
  bool timed_out_;
};

// Body chunks of a streamed exchange as they arrive; return false to end the exchange
// early (the call then completes normally).
using ChunkHandler = std::function<bool(std::string_view chunk)>;

// One libcurl multi handle serving every exchange started through it. Exchanges run on
// the client's strand; completions resume the awaiting coroutine on its own executor.
// Cancelling the awaiting coroutine (its cancellation slot) removes the exchange.
class Client {
 public:
  explicit Client(asio::any_io_executor ex);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Awaitable<Response> send(Request request);
  Awaitable<Response> stream(Request request, ChunkHandler on_chunk);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// True for 127.0.0.0/8, ::1 and "localhost" URLs.
bool is_loopback_url(std::string_view url);
// Percent-encodes one path segment (everything but unreserved characters).
std::string encode_path_segment(std::string_view segment);
// Form-encodes a query value.
std::string encode_query_value(std::string_view value);

class SseLineReader {
 public:
  // A line longer than this is dropped whole (up to its line feed) instead of growing the
  // buffer without bound.
  static constexpr size_t kDefaultMaxLine = size_t{16} << 20;

  explicit SseLineReader(size_t max_line = kDefaultMaxLine) : max_line_(max_line) {}

  // Calls on_line(std::string_view) for every line completed by `chunk`, in order: the
  // text before a "\n" without its trailing "\r"/"\n", invalid UTF-8 replaced by U+FFFD.
  // The view is valid during the call only. Text after the last "\n" waits for more.
  template <class F>
  void feed(std::string_view chunk, F&& on_line) {
    feed_unchecked(chunk, [&](std::string_view line) {
      if (is_valid_utf8(line)) {
        on_line(line);
      } else {
        std::string fixed = lossy_utf8(line);
        on_line(std::string_view(fixed));
      }
    });
  }

  // The same lines with their bytes as they came, for a reader that checks them itself
  // (and most of them as a side effect of reading them).
  template <class F>
  void feed_unchecked(std::string_view chunk, F&& on_line) {
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      std::string_view head = nl == std::string_view::npos ? chunk : chunk.substr(0, nl);
      if (skipping_) {
        if (nl != std::string_view::npos) skipping_ = false;
      } else if (buf_.size() + head.size() > max_line_) {
        buf_.clear();
        ++dropped_;
        skipping_ = nl == std::string_view::npos;
      } else if (nl != std::string_view::npos && buf_.empty()) {
        emit(head, on_line);  // the common case: a whole line inside one chunk, no copy
      } else {
        buf_.append(head);
        if (nl != std::string_view::npos) {
          emit(buf_, on_line);
          buf_.clear();
        }
      }
      if (nl == std::string_view::npos) break;
      chunk.remove_prefix(nl + 1);
    }
  }

  // Lines dropped for being longer than the cap.
  size_t dropped_lines() const { return dropped_; }
  // Bytes waiting for their line feed.
  size_t pending() const { return buf_.size(); }

 private:
  template <class F>
  void emit(std::string_view line, F& on_line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    on_line(line);
  }

  size_t max_line_;
  std::string buf_;
  bool skipping_ = false;
  size_t dropped_ = 0;
};

}  // namespace tw::http
