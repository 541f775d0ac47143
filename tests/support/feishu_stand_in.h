// The Feishu open platform on loopback, for runs that shake the long connection: the
// endpoint and identity answers over HTTP, and a websocket that sends bursts of chat
// events and its own pings, answers the client's pings, and drops each connection at a
// random moment (abruptly, half-closed, or with a close frame) until told to stop
// dropping. It counts connections, drops and the connections open right now. Or a plain
// conversation (see Conversation).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tw::testkit {

class FeishuStandIn {
 public:
  // `ping_interval` is the one the endpoint answer names, in seconds. Without
  // `abrupt_drops` every drop follows at least one event and ends with a close frame or the
  // end of the stream, after which the client reconnects at once instead of backing off.
  explicit FeishuStandIn(int ping_interval = 1, bool abrupt_drops = true);
  // A stand-in for one conversation instead of a flood: its connections carry only the
  // texts `say` queues, as messages of one user in a private chat, and it keeps the texts
  // the client sends into chats.
  struct Conversation {};
  explicit FeishuStandIn(Conversation);
  ~FeishuStandIn();
  FeishuStandIn(const FeishuStandIn&) = delete;
  FeishuStandIn& operator=(const FeishuStandIn&) = delete;

  std::string open_url() const;  // the base URL of the endpoint and identity calls
  void set_dropping(bool on);     // while on, every connection is dropped after 0-40 event frames
  int connections() const;        // websocket handshakes accepted
  int drops() const;              // connections this side ended
  int open() const;               // connections not yet ended by either side
  int acks() const;               // acknowledgements the client sent
  size_t endpoint_requests() const;
  void say(const std::string& text);   // only with Conversation
  std::vector<std::string> replies() const;

  struct State;

 private:
  FeishuStandIn(int ping_interval, bool abrupt_drops, bool conversation);
  std::shared_ptr<State> state_;
};

// The text of the n-th event the stand-in sends, for a sink to recognise.
std::string feishu_stand_in_text(uint64_t n);

}  // namespace tw::testkit
