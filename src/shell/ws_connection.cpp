// The WebSocket framing of one connection (RFC 6455, no extensions). Reading and writing
// are ours rather than the library's so that every message leaves as a single frame, and
// everything queued while a write was in progress leaves in the next single gathered write.
#include "shell/ws_connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <malloc.h>

#include <algorithm>
#include <cstring>

#include "base/core/core.h"

namespace tw::shell {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// asio's own transfer_all hands the socket at most 64 KiB a call: a 13 MB answer took
// two hundred sends, each a wake-up of the writer. The socket takes what its buffer holds.
struct WholeWrites {
  size_t operator()(const boost::system::error_code& ec, size_t) const {
    return ec ? 0 : size_t{16} << 20;
  }
};

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

enum Opcode : uint8_t { kContinuation = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };

constexpr uint16_t kProtocolError = 1002;
constexpr uint16_t kInvalidPayload = 1007;
constexpr uint16_t kTooBig = 1009;

// Reads from the socket into a buffer that keeps what was read past the bytes asked for,
// so that a burst of small frames costs one read, not three per frame.
class FrameInput {
 public:
  explicit FrameInput(tcp::socket& socket) : socket_(socket) {}

  // Makes at least `n` bytes available at data(); false when the connection ended first.
  asio::awaitable<bool> need(size_t n) {
    if (buf_.size() - pos_ >= n) co_return true;
    if (pos_ > 0) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    while (buf_.size() < n) {
      size_t old = buf_.size();
      size_t want = std::max<size_t>(n - old, 64u << 10);
      buf_.resize(old + want);
      auto [ec, got] = co_await socket_.async_read_some(asio::buffer(buf_.data() + old, want), kTuple);
      buf_.resize(old + got);
      if (ec) co_return false;
    }
    co_return true;
  }
  const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(buf_.data()) + pos_; }
  void consume(size_t n) {
    pos_ += n;
    if (pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
    }
  }

 private:
  tcp::socket& socket_;
  std::string buf_;
  size_t pos_ = 0;
};

void unmask_append(std::string& out, const uint8_t* payload, size_t size, const uint8_t mask[4]) {
  size_t start = out.size();
  out.resize(start + size);
  char* dst = out.data() + start;
  for (size_t i = 0; i < size; ++i) dst[i] = static_cast<char>(payload[i] ^ mask[i & 3]);
}

// Freed strings of many megabytes stay with the allocator (in the arenas of the threads
// that made them) unless it is asked to hand free pages back; a page dropped for not
// reading would otherwise leave the process as large as its backlog made it.
void give_back_memory(size_t freed) {
  if (freed >= (1u << 20)) ::malloc_trim(0);
}

}  // namespace

std::string ws_frame_header(uint8_t opcode, uint64_t size, bool fin) {
  std::string h;
  h += static_cast<char>((fin ? 0x80 : 0) | opcode);
  if (size < 126) {
    h += static_cast<char>(size);
  } else if (size <= 0xFFFF) {
    h += static_cast<char>(126);
    h += static_cast<char>(size >> 8);
    h += static_cast<char>(size & 0xFF);
  } else {
    h += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) h += static_cast<char>((size >> shift) & 0xFF);
  }
  return h;
}

WsConnection::WsConnection(tcp::socket socket, Limits limits) : socket_(std::move(socket)), limits_(limits) {}

asio::awaitable<void> WsConnection::run(OnMessage on_message) {
  auto self = shared_from_this();
  FrameInput in(socket_);
  std::string message;
  uint8_t message_opcode = 0;  // of the message being reassembled, 0 when none
  for (;;) {
    if (!co_await in.need(2)) break;
    const uint8_t b0 = in.data()[0], b1 = in.data()[1];
    const bool fin = b0 & 0x80;
    const uint8_t opcode = b0 & 0x0F;
    const bool masked = b1 & 0x80;
    uint64_t size = b1 & 0x7F;
    size_t header = 2;
    // No extension was agreed, so reserved bits are an error; a page must mask its frames.
    if ((b0 & 0x70) != 0 || !masked) {
      fail(kProtocolError);
      break;
    }
    if (size == 126) header += 2;
    else if (size == 127) header += 8;
    if (!co_await in.need(header + 4)) break;
    if (size == 126) {
      size = (uint64_t(in.data()[2]) << 8) | in.data()[3];
    } else if (size == 127) {
      size = 0;
      for (int i = 0; i < 8; ++i) size = (size << 8) | in.data()[2 + i];
      if (size >> 63) {
        fail(kProtocolError);
        break;
      }
    }
    uint8_t mask[4];
    std::memcpy(mask, in.data() + header, 4);
    header += 4;

    const bool control = opcode >= 8;
    if (control) {
      if (!fin || size > 125 || (opcode != kClose && opcode != kPing && opcode != kPong)) {
        fail(kProtocolError);
        break;
      }
    } else if (opcode == kContinuation ? message_opcode == 0
                                       : (message_opcode != 0 || (opcode != kText && opcode != kBinary))) {
      fail(kProtocolError);
      break;
    } else if (message.size() + size > limits_.max_message) {
      fail(kTooBig);
      break;
    }
    in.consume(header);

    // The payload may be larger than one read; it is unmasked as it arrives.
    std::string control_payload;
    std::string& sink = control ? control_payload : message;
    uint64_t left = size;
    size_t offset = 0;  // position in the mask cycle
    bool ended = false;
    while (left > 0) {
      size_t have = std::min<uint64_t>(left, 64u << 10);
      if (!co_await in.need(have)) {
        ended = true;
        break;
      }
      uint8_t rotated[4] = {mask[offset & 3], mask[(offset + 1) & 3], mask[(offset + 2) & 3], mask[(offset + 3) & 3]};
      unmask_append(sink, in.data(), have, rotated);
      in.consume(have);
      left -= have;
      offset += have;
    }
    if (ended) break;

    if (control) {
      if (opcode == kPing) {
        queue_control(kPong, std::move(control_payload));
      } else if (opcode == kClose) {
        // Echo the status code, then end the connection once the echo has left.
        queue_control(kClose, control_payload.substr(0, 2));
        break;
      }
      continue;
    }
    if (opcode != kContinuation) message_opcode = opcode;
    if (fin) {
      bool binary = message_opcode == kBinary;
      if (!binary && !is_valid_utf8(message)) {
        fail(kInvalidPayload);
        break;
      }
      message_opcode = 0;
      on_message(std::exchange(message, {}), binary);
    }
  }
  std::lock_guard lock(mu_);
  if (!flushing_) {
    closed_ = true;
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  } else {
    close_after_flush_ = true;
  }
}

void WsConnection::send_parts(std::string head, std::string body, std::string tail) {
  Outgoing out;
  out.head = ws_frame_header(kText, head.size() + body.size() + tail.size());
  out.head += head;
  out.body = std::move(body);
  out.tail = std::move(tail);
  queue(std::move(out));
}

void WsConnection::send_piece(uint64_t message_id, Piece piece, std::string head, std::string body,
                              std::string tail) {
  Outgoing out;
  const size_t size = head.size() + body.size() + tail.size();
  out.head = ws_frame_header(piece == Piece::kFirst ? kText : kContinuation, size, piece == Piece::kLast);
  out.head += head;
  out.body = std::move(body);
  out.tail = std::move(tail);
  out.message_id = message_id;
  out.piece = piece;
  queue(std::move(out));
}

void WsConnection::abort_with_internal_error() {
  constexpr uint16_t kInternalError = 1011;
  queue_control(kClose, std::string{static_cast<char>(kInternalError >> 8), static_cast<char>(kInternalError & 0xFF)});
  std::lock_guard lock(mu_);
  close_after_flush_ = true;
  held_.clear();
  held_bytes_ = 0;
  open_message_ = 0;
}

void WsConnection::queue_control(uint8_t opcode, std::string payload) {
  Outgoing out;
  out.head = ws_frame_header(opcode, payload.size());
  out.head += payload;
  out.control = true;
  queue(std::move(out));
}

void WsConnection::drop_waiting() {
  dropped_bytes_ += queued_bytes_ + held_bytes_;
  queue_.clear();
  queued_bytes_ = 0;
  held_.clear();
  held_bytes_ = 0;
  open_message_ = 0;
}

void WsConnection::enqueue(Outgoing out) {
  queued_bytes_ += out.size();
  if (out.message_id != 0) open_message_ = out.piece == Piece::kLast ? 0 : out.message_id;
  queue_.push_back(std::move(out));
}

// Once a message sent in pieces has ended, what waited behind it follows in its order. A
// held message that was itself sent in pieces opens again, and its pieces that arrived
// meanwhile go with it.
void WsConnection::release_held() {
  while (open_message_ == 0 && !held_.empty()) {
    Outgoing next = std::move(held_.front());
    held_.pop_front();
    held_bytes_ -= next.size();
    enqueue(std::move(next));
    if (open_message_ == 0) continue;
    for (auto it = held_.begin(); it != held_.end() && open_message_ != 0;) {
      if (it->message_id != open_message_) {
        ++it;
        continue;
      }
      held_bytes_ -= it->size();
      enqueue(std::move(*it));
      it = held_.erase(it);
    }
  }
}

bool WsConnection::over_backlog(size_t incoming) const {
  const size_t waiting = queued_bytes_ + held_bytes_;
  if (waiting == 0 && queue_.empty() && held_.empty()) return false;
  if (waiting > limits_.max_backlog) return true;
  // The bound for a page that stopped reading: its write has not ended for a while.
  const bool stalled = in_flight_bytes_ > 0 && std::chrono::steady_clock::now() - write_started_ > limits_.stall_time;
  return stalled && waiting + incoming > std::min(limits_.stalled_backlog, limits_.max_backlog);
}

void WsConnection::queue(Outgoing out) {
  std::lock_guard lock(mu_);
  if (closed_ || close_after_flush_) return;
  if (over_backlog(out.size())) {
    log_line("[shell]", "page not reading: " + std::to_string(queued_bytes_ + held_bytes_) +
                            " bytes waiting, connection dropped");
    closed_ = true;
    drop_waiting();
    // Reset rather than closed: what the kernel still holds for this page is dropped too.
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
      boost::system::error_code ec;
      self->socket_.set_option(asio::socket_base::linger(true, 0), ec);
      self->socket_.close(ec);
      size_t freed = 0;
      {
        std::lock_guard lock(self->mu_);
        // With a write in progress its completion gives the memory back, once it has let go.
        if (self->in_flight_bytes_ == 0) freed = std::exchange(self->dropped_bytes_, 0);
      }
      give_back_memory(freed);
    });
    return;
  }
  // Control frames may come between the pieces of a message; nothing else may.
  const bool own_piece = out.message_id != 0 && out.message_id == open_message_;
  if (out.control || own_piece || (open_message_ == 0 && held_.empty())) {
    enqueue(std::move(out));
    release_held();
  } else {
    held_bytes_ += out.size();
    held_.push_back(std::move(out));
  }
  if (queue_.empty()) return;
  if (flushing_) return;
  flushing_ = true;
  auto flush = [self = shared_from_this()] { self->flush(); };
  if (open_message_ != 0) {
    // The body writing this message is still running: its pieces leave now, from another
    // thread, not once it returns. (Had that body queued something for this page before
    // its first piece, the flush scheduled then would wait for it, and the pieces with it.)
    asio::post(socket_.get_executor(), std::move(flush));
    return;
  }
  // Scheduled as a continuation: queued from an io thread, the flush runs on that same
  // thread once its current handler returns, so everything that handler queues leaves in
  // the same write and no other thread is woken for it.
  auto ex = asio::prefer(socket_.get_executor(), asio::execution::blocking.never,
                         asio::execution::relationship.continuation);
  ex.execute(std::move(flush));
}

void WsConnection::flush() {
  size_t largest = 0;
  {
    std::lock_guard lock(mu_);
    for (const auto& m : in_flight_) {
      if (m.message_id == 0) {
        largest = std::max(largest, m.size());
        continue;
      }
      pieces_sent_bytes_ += m.size();
      if (m.piece == Piece::kLast)
        largest = std::max(largest, std::exchange(pieces_sent_bytes_, 0));
    }
    in_flight_.clear();
    in_flight_bytes_ = 0;
  }
  // An answer of megabytes (a workspace's thousands of tasks, a board) was built from many
  // small pieces in the arenas of the threads that made it; once it is out, those pages are
  // free, and the process at rest need not keep them. (A burst of small events is no such
  // answer, and a stream is not slowed by a trim after each. Nor is an answer sent in
  // pieces: the pages its first pieces free are what its next ones are written into.)
  give_back_memory(largest);
  {
    std::lock_guard lock(mu_);
    if (closed_ || queue_.empty()) {
      flushing_ = false;
      if (close_after_flush_ && !closed_) {
        closed_ = true;
        boost::system::error_code ec;
        socket_.shutdown(tcp::socket::shutdown_both, ec);
        socket_.close(ec);
      }
      return;
    }
    in_flight_.swap(queue_);
    in_flight_bytes_ = std::exchange(queued_bytes_, 0);
    write_started_ = std::chrono::steady_clock::now();
  }
  // Small messages (a burst of events) are copied into one buffer: written as three
  // pieces each, they would take a system call per twenty messages or so. Large bodies
  // are sent from where they lie.
  size_t small_bytes = 0;
  for (const auto& m : in_flight_) {
    if (m.size() <= kGatherMax) small_bytes += m.size();
  }
  if (gather_.capacity() > kGatherKeep) std::string().swap(gather_);
  gather_.clear();
  gather_.reserve(small_bytes);  // no reallocation below: the buffers point into it
  std::vector<asio::const_buffer> buffers;
  buffers.reserve(in_flight_.size() * 3);
  bool extend = false;  // whether the last buffer ends where gather_ does
  for (const auto& m : in_flight_) {
    if (m.size() <= kGatherMax) {
      const char* at = gather_.data() + gather_.size();
      gather_.append(m.head).append(m.body).append(m.tail);
      if (extend) {
        buffers.back() = asio::const_buffer(buffers.back().data(), buffers.back().size() + m.size());
      } else {
        buffers.emplace_back(at, m.size());
      }
      extend = true;
      continue;
    }
    extend = false;
    buffers.emplace_back(asio::buffer(m.head));
    if (!m.body.empty()) buffers.emplace_back(asio::buffer(m.body));
    if (!m.tail.empty()) buffers.emplace_back(asio::buffer(m.tail));
  }
  asio::async_write(socket_, buffers, WholeWrites{}, WriteDone{shared_from_this()});
}

void WsConnection::WriteDone::operator()(boost::system::error_code ec, size_t) const {
  if (ec) {
    size_t freed = 0;
    {
      std::lock_guard lock(self->mu_);
      self->closed_ = true;
      self->flushing_ = false;
      self->drop_waiting();
      self->in_flight_.clear();
      freed = std::exchange(self->in_flight_bytes_, 0) + std::exchange(self->dropped_bytes_, 0);
      std::string().swap(self->gather_);
      boost::system::error_code ignored;
      self->socket_.close(ignored);
    }
    give_back_memory(freed);
    return;
  }
  self->flush();
}

void WsConnection::fail(uint16_t code) {
  std::string payload;
  payload += static_cast<char>(code >> 8);
  payload += static_cast<char>(code & 0xFF);
  queue_control(kClose, std::move(payload));
}

void WsConnection::close() {
  asio::post(socket_.get_executor(), [self = shared_from_this()] {
    std::lock_guard lock(self->mu_);
    self->closed_ = true;
    self->drop_waiting();
    boost::system::error_code ec;
    self->socket_.shutdown(tcp::socket::shutdown_both, ec);
    self->socket_.close(ec);
  });
}

}  // namespace tw::shell
