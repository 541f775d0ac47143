// The bot runtime: one runner per enabled, bound bot that keeps the bot's chat transport
// open, hands each arriving message to the chat handling one at a time, and gives up
// the bot's credentials when the service rejects them; the replies going back; and the
// small per-task state the chat handling keeps. Made once at set-up, managed state of
// the application for its whole life.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <vector>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/core/events.h"
#include "drivers/driver/task_settings.h"
#include "features/bots/inbound.h"
#include "features/bots/session_state.h"
#include "features/bots/wechat.h"
#include "store/bots.h"
#include "store/connection.h"
#include "store/new_task_config.h"

namespace tw::bots {

// The transport of one bot kind. A new one is made for every run and every reply.
class BotDriver {
 public:
  virtual ~BotDriver() = default;
  virtual std::string_view kind() const = 0;
  // Until `running` reads false (false) or the service rejects the credentials (true);
  // each accepted message goes to `sink` in arrival order.
  virtual boost::asio::awaitable<bool> run_inbound(store::BotCredentials creds,
                                                   std::shared_ptr<std::atomic<bool>> running, BotSink sink) = 0;
  // Throws AppError.
  virtual boost::asio::awaitable<void> send(store::BotCredentials creds, std::string target, std::string text) = 0;
};

// The WeChat iLink driver (no state of its own).
std::unique_ptr<BotDriver> make_wechat_driver(WechatTimings timings = {});

class BotManager;

struct BotRuntimeHooks {
  // The driver for a kind; none when this build has no transport for it.
  std::function<std::unique_ptr<BotDriver>(store::BotKind kind, const std::string& bot_id)> make_driver;
  // Handles one chat message to completion, replies included.
  std::function<boost::asio::awaitable<void>(BotManager& manager, std::string bot_id, InboundChatMessage msg)>
      handle_inbound;
  // Told whether any bot runs (keep-alive).
  std::function<void(bool active)> set_activity;
  // Each family's own settings (null: the settings every family shares only).
  const driver::FamilySettingsRegistry* family_settings = nullptr;
};

class BotManager : public std::enable_shared_from_this<BotManager> {
 public:
  // `events` (may be null: nothing is emitted) must outlive the manager.
  BotManager(boost::asio::any_io_executor ex, EventSink* events, std::shared_ptr<store::StoreHandle> db,
             BotRuntimeHooks hooks);

  // Rebuilds the task owners, then starts every enabled, bound bot in list order.
  void start_all_enabled_bound();
  // Starts, or restarts, one bot when it has readable credentials; its enabled flag is
  // the caller's business.
  void start_bot(const std::string& bot_id);
  void stop_bot(const std::string& bot_id);
  // Sends one text through the bot's driver; a failure is logged, never thrown.
  boost::asio::awaitable<void> send_bot_reply(std::string bot_id, std::string target, std::string text);
  void emit_bot_changed();

  // The session's columns; a missing row or a store failure reads as none.
  std::optional<int64_t> session_current_task(const std::string& bot_id, const std::string& user_id);
  std::optional<int64_t> session_current_workspace(const std::string& bot_id, const std::string& user_id);
  std::optional<std::string> session_reply_target(const std::string& bot_id, const std::string& user_id);

  // 0 idle, 1 running, 2 waiting for the chat user's answer; unknown tasks are 0.
  int get_turn_state(int64_t task_id) const;
  void set_turn_state(int64_t task_id, int state);
  int get_output_seen(int64_t task_id) const;
  void set_output_seen(int64_t task_id, int seen);
  void append_reply_buffer(int64_t task_id, std::string_view text);
  // The buffered text trimmed, or none when absent or blank; the entry goes either way.
  std::optional<std::string> take_reply_buffer(int64_t task_id);

  // The one-time code a chat sends to activate itself. It lasts kActivationCodeLife and is
  // replaced after each use, when it expires, and when a chat or the bot runs out of tries.
  struct ActivationCode {
    std::string code;
    std::chrono::system_clock::time_point expires_at;
  };
  ActivationCode current_activation_code(const std::string& bot_id);
  std::string activation_code(const std::string& bot_id) { return current_activation_code(bot_id).code; }
  struct ActivationAttempt {
    enum Result { kActivated, kWrong, kWait } result = kWrong;
    std::chrono::seconds wait{0};  // kWait: until the chat may try again
  };
  // One message of a chat that is not activated. Only six digits count as a try; after
  // kActivationTries wrong ones in kActivationWindow a chat waits out kActivationWindow
  // (the right code included), and so does every chat of the bot after kActivationBotTries.
  ActivationAttempt try_activation_code(const std::string& bot_id, const std::string& chat_key, std::string_view text);
  bool consume_activation_code(const std::string& bot_id, std::string_view text) {
    return try_activation_code(bot_id, std::string(), text).result == ActivationAttempt::kActivated;
  }
  static constexpr std::chrono::minutes kActivationCodeLife{10};
  static constexpr std::chrono::minutes kActivationWindow{10};
  static constexpr int kActivationTries = 5;
  static constexpr int kActivationBotTries = 20;
  // The activation clock; tests move it.
  std::function<std::chrono::system_clock::time_point()> activation_now = [] { return std::chrono::system_clock::now(); };

  // Queues texts for one conversation. They reach the chat in the order queued, one
  // delivery per conversation at a time, to the reply target the conversation has then.
  void deliver_bot_replies(const std::string& bot_id, const std::string& chat_key, std::vector<std::string> texts);

  BotSessionState& sessions() { return *sessions_; }
  const std::shared_ptr<store::StoreHandle>& db() const { return db_; }
  EventSink* events() const { return events_; }

  // Bots with a registered runner, for the commands' tests and the keep-alive state.
  bool is_running(const std::string& bot_id) const;
  size_t running_count() const;

  // The configuration tasks created from a chat use: the default with every family's
  // permission setting opened up, so no prompt ever waits in a chat.
  static store::NewTaskConfig bot_task_config(store::NewTaskConfig config,
                                              const std::vector<const driver::FamilySettings*>& families);
  const driver::FamilySettingsRegistry* family_settings() const { return hooks_.family_settings; }

 private:
  // Told once a run's transport has closed.
  struct RunEnd;
  boost::asio::awaitable<void> run_bot(std::string bot_id, store::BotCredentials creds, store::BotKind kind,
                                       std::shared_ptr<std::atomic<bool>> running, std::shared_ptr<RunEnd> previous,
                                       std::shared_ptr<RunEnd> ended);
  void report_activity(bool active);
  boost::asio::awaitable<void> drain_replies(std::string bot_id, std::string chat_key);

  boost::asio::any_io_executor ex_;
  EventSink* events_;
  std::shared_ptr<store::StoreHandle> db_;
  BotRuntimeHooks hooks_;
  std::shared_ptr<BotSessionState> sessions_ = new_bot_session_state();

  mutable std::mutex running_mu_;
  std::map<std::string, std::shared_ptr<std::atomic<bool>>> running_bots_;
  std::map<std::string, std::shared_ptr<RunEnd>> last_runs_;  // under running_mu_
  mutable std::mutex turn_mu_;
  std::map<int64_t, int> turn_states_;
  mutable std::mutex output_mu_;
  std::map<int64_t, int> output_seen_;
  mutable std::mutex buffer_mu_;
  std::map<int64_t, std::string> reply_buffers_;
  // Wrong tries in the current window, and the end of a wait.
  struct Tries {
    int wrong = 0;
    std::chrono::system_clock::time_point window_start, locked_until;
  };
  struct Activation {
    ActivationCode current;
    Tries bot;
    std::map<std::string, Tries> chats;
  };
  // Under code_mu_: the bot's entry with a code that has not expired.
  Activation& live_activation(const std::string& bot_id, std::chrono::system_clock::time_point now);
  std::mutex code_mu_;
  std::map<std::string, Activation> activations_;
  struct Outbox {
    std::deque<std::string> texts;
    bool draining = false;
  };
  std::mutex outbox_mu_;
  std::map<std::pair<std::string, std::string>, Outbox> outboxes_;
};

}  // namespace tw::bots
