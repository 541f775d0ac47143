// One upgraded WebSocket connection of the loopback server: reads the page's frames and
// writes ours. The connection owns its socket; the server keeps it through shared_ptr.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tw::shell {

class WsConnection : public std::enable_shared_from_this<WsConnection> {
 public:
  // What may wait for a page, past the write in progress, before it counts as not reading
  // and is disconnected (it reconnects and reloads, as after any drop). A message is
  // always accepted while what waits is within the bounds, however large it is itself.
  struct Limits {
    size_t max_message = 64u << 20;  // largest message read from the page
    size_t max_backlog = 64u << 20;  // whatever the page's pace
    // A page whose write in progress has not ended for `stall_time` may hold this much:
    // a page that reads takes a burst (a large answer, a terminal flood) in well under it.
    size_t stalled_backlog = 8u << 20;
    std::chrono::milliseconds stall_time{2000};
  };
  using OnMessage = std::function<void(std::string data, bool binary)>;

  // `socket` has finished the upgrade handshake; its executor must be a strand.
  WsConnection(boost::asio::ip::tcp::socket socket, Limits limits);

  // Reads messages until the page closes the connection or breaks the protocol, handing
  // each complete message to `on_message` on the socket's strand.
  boost::asio::awaitable<void> run(OnMessage on_message);

  // Queues one text message; safe from any thread. The three parts travel as one frame,
  // so a large body is sent from where it lies instead of being copied into a frame.
  void send(std::string message) { send_parts({}, std::move(message), {}); }
  void send_parts(std::string head, std::string body, std::string tail);

  // A text message sent in pieces, each its own frame, while the rest is still being
  // written. Messages queued between its first and last piece wait until it has ended, so
  // no frame of another message comes between its pieces. Pieces of one message come from
  // one thread, in order, under the id `new_message_id` gave.
  enum class Piece : uint8_t { kFirst = 1, kMiddle = 2, kLast = 3 };
  uint64_t new_message_id() { return ++last_message_id_; }
  void send_piece(uint64_t message_id, Piece piece, std::string head, std::string body, std::string tail);
  // Ends the connection with an internal-error close once what is queued has left: for a
  // message whose first pieces have left but which cannot be finished.
  void abort_with_internal_error();

  // Ends the connection from any thread; queued messages are dropped.
  void close();

 private:
  struct Outgoing {
    std::string head;  // frame header followed by the message's first part
    std::string body;
    std::string tail;
    uint64_t message_id = 0;  // set on the pieces of a message sent in pieces
    Piece piece = Piece::kFirst;
    bool control = false;  // allowed between the pieces of a message
    size_t size() const { return head.size() + body.size() + tail.size(); }
  };

  // The completion of a write. It is a continuation of the flush that started it, so a
  // write that completes at once hands the next flush to the same thread instead of
  // waking another one for every write.
  struct WriteDone {
    std::shared_ptr<WsConnection> self;
    void operator()(boost::system::error_code ec, size_t) const;
    friend bool asio_handler_is_continuation(WriteDone*) { return true; }
  };

  void queue(Outgoing out);
  void enqueue(Outgoing out);  // under mu_
  void drop_waiting();         // under mu_: everything queued or held, unsent
  void release_held();         // under mu_
  void flush();  // on the strand
  void queue_control(uint8_t opcode, std::string payload);
  void fail(uint16_t code);
  bool over_backlog(size_t incoming) const;  // under mu_

  boost::asio::ip::tcp::socket socket_;
  Limits limits_;

  // Senders and the writer meet here. While `flushing_` is set exactly one write chain is
  // running (or posted) and will look at `queue_` again before it stops, so a burst of
  // messages costs one wake-up of the strand, not one per message.
  std::mutex mu_;
  std::vector<Outgoing> queue_;
  size_t queued_bytes_ = 0;
  bool flushing_ = false;
  bool closed_ = false;
  bool close_after_flush_ = false;
  // When the write in progress began (meaningful while in_flight_ holds something).
  std::chrono::steady_clock::time_point write_started_;
  size_t in_flight_bytes_ = 0;
  // Bytes let go when the connection was dropped, so that their memory goes back to the
  // system once the write in progress has let go too.
  size_t dropped_bytes_ = 0;
  // The message being sent in pieces (0 when none), and what was queued behind it.
  uint64_t open_message_ = 0;
  std::deque<Outgoing> held_;
  size_t held_bytes_ = 0;
  std::atomic<uint64_t> last_message_id_{0};

  std::vector<Outgoing> in_flight_;  // strand only
  // The pieces of the message being sent that have left since memory was last given
  // back (strand only): it is given back once, after the last of them.
  size_t pieces_sent_bytes_ = 0;
  // The small messages of the write in progress, back to back (strand only). Messages up
  // to kGatherMax are copied here; a buffer grown past kGatherKeep by a burst is let go.
  std::string gather_;
  static constexpr size_t kGatherMax = 16u << 10;
  static constexpr size_t kGatherKeep = 1u << 20;
};

// The header of one unmasked frame (server to client) of `payload_size` bytes; `fin`
// false for all but the last frame of a message sent in pieces.
std::string ws_frame_header(uint8_t opcode, uint64_t payload_size, bool fin = true);

}  // namespace tw::shell
