#include "features/bots/manager.h"
#include "store/providers.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <deque>
#include <random>

namespace tw::bots {

namespace asio = boost::asio;
using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

namespace {

class WechatDriver final : public BotDriver {
 public:
  explicit WechatDriver(WechatTimings t) : timings_(t) {}
  std::string_view kind() const override { return "wechat"; }
  asio::awaitable<bool> run_inbound(store::BotCredentials creds, std::shared_ptr<std::atomic<bool>> running,
                                    BotSink sink) override {
    return wechat_run_inbound(std::move(creds), std::move(running), std::move(sink), timings_);
  }
  asio::awaitable<void> send(store::BotCredentials creds, std::string target, std::string text) override {
    return wechat_send_text(std::move(creds), std::move(target), std::move(text), timings_);
  }

 private:
  WechatTimings timings_;
};

// One bot's inbound queue: unbounded and in order, filled from the transport's thread,
// drained by one consumer. `wake` holds at most one pending signal; the consumer always
// empties the queue before it waits again, so no message waits for a later signal.
struct InboundQueue {
  explicit InboundQueue(const asio::any_io_executor& ex) : wake(ex, 1), done(ex, 1) {}
  std::mutex mu;
  std::deque<InboundChatMessage> items;
  bool closed = false;
  Signal wake;
  Signal done;

  void push(InboundChatMessage m) {
    {
      std::lock_guard lock(mu);
      if (closed) return;
      items.push_back(std::move(m));
    }
    wake.try_send(boost::system::error_code());
  }
  void close() {
    {
      std::lock_guard lock(mu);
      closed = true;
    }
    wake.try_send(boost::system::error_code());
  }
};

asio::awaitable<void> consume(BotManager& manager, std::shared_ptr<InboundQueue> q, std::string bot_id,
                              const BotRuntimeHooks& hooks) {
  while (true) {
    std::optional<InboundChatMessage> next;
    bool closed = false;
    {
      std::lock_guard lock(q->mu);
      if (!q->items.empty()) {
        next = std::move(q->items.front());
        q->items.pop_front();
      }
      closed = q->closed;
    }
    if (next) {
      try {
        if (hooks.handle_inbound) co_await hooks.handle_inbound(manager, bot_id, std::move(*next));
      } catch (const std::exception& e) {
        log_line("[bots]", "inbound handling failed (bot " + bot_id + "): " + e.what());
      }
      continue;
    }
    if (closed) break;
    co_await q->wake.async_receive(asio::use_awaitable);
  }
}

}  // namespace

struct BotManager::RunEnd {
  explicit RunEnd(const asio::any_io_executor& ex) : signal(ex, 1) {}
  Signal signal;
};

std::unique_ptr<BotDriver> make_wechat_driver(WechatTimings timings) { return std::make_unique<WechatDriver>(timings); }

BotManager::BotManager(asio::any_io_executor ex, EventSink* events, std::shared_ptr<store::StoreHandle> db,
                       BotRuntimeHooks hooks)
    : ex_(std::move(ex)), events_(events), db_(std::move(db)), hooks_(std::move(hooks)) {}

void BotManager::report_activity(bool active) {
  if (hooks_.set_activity) hooks_.set_activity(active);
}

void BotManager::start_all_enabled_bound() {
  sessions_->rebuild_owner(*db_);
  std::vector<store::BotRecord> bots;
  try {
    bots = store::list_bots(*db_->lock());
  } catch (const std::exception& e) {
    log_line("[bots]", std::string("start_all_enabled_bound: list_bots failed: ") + e.what());
    return;
  }
  for (const auto& b : bots) {
    if (b.enabled && b.bound) start_bot(b.id);
  }
}

void BotManager::start_bot(const std::string& bot_id) {
  std::optional<store::BotCredentials> creds;
  store::BotKind kind;
  try {
    auto conn = db_->lock();
    creds = store::get_bot_credentials(*conn, bot_id);
    if (!creds) return;
    kind = store::get_bot(*conn, bot_id).kind;
  } catch (const std::exception&) {
    return;  // unknown or unreadable: nothing to run
  }
  auto running = std::make_shared<std::atomic<bool>>(true);
  auto ended = std::make_shared<RunEnd>(ex_);
  std::shared_ptr<RunEnd> previous;
  {
    std::lock_guard lock(running_mu_);
    auto [it, inserted] = running_bots_.try_emplace(bot_id, running);
    if (!inserted) {
      it->second->store(false);  // the old runner winds down by itself
      it->second = running;
    }
    previous = std::exchange(last_runs_[bot_id], ended);
  }
  report_activity(true);
  asio::co_spawn(ex_, run_bot(bot_id, std::move(*creds), kind, running, std::move(previous), std::move(ended)),
                 asio::detached);
}

void BotManager::stop_bot(const std::string& bot_id) {
  bool any;
  {
    std::lock_guard lock(running_mu_);
    auto it = running_bots_.find(bot_id);
    if (it != running_bots_.end()) {
      it->second->store(false);
      running_bots_.erase(it);
    }
    any = !running_bots_.empty();
  }
  report_activity(any);
}

asio::awaitable<void> BotManager::run_bot(std::string bot_id, store::BotCredentials creds, store::BotKind kind,
                                          std::shared_ptr<std::atomic<bool>> running, std::shared_ptr<RunEnd> previous,
                                          std::shared_ptr<RunEnd> ended) {
  auto self = shared_from_this();  // the runner keeps the manager alive
  // A restarted bot opens its transport once the run before it has closed its own, so the
  // service never sees the bot connected twice.
  if (previous) co_await previous->signal.async_receive(asio::as_tuple(asio::use_awaitable));
  std::unique_ptr<BotDriver> driver = hooks_.make_driver ? hooks_.make_driver(kind, bot_id) : nullptr;
  bool rejected = false;
  if (!driver) {
    log_line("[bots]", "bot " + bot_id + ": no transport for " + std::string(store::to_wire(kind)));
  } else {
    auto queue = std::make_shared<InboundQueue>(ex_);
    asio::co_spawn(ex_, consume(*this, queue, bot_id, hooks_), [queue](std::exception_ptr) {
      queue->done.try_send(boost::system::error_code());
    });
    auto sink = std::make_shared<const std::function<void(InboundChatMessage)>>(
        [q = std::weak_ptr<InboundQueue>(queue)](InboundChatMessage m) {
          if (auto live = q.lock()) live->push(std::move(m));
        });
    try {
      rejected = co_await driver->run_inbound(creds, running, sink);
    } catch (const std::exception& e) {
      log_line("[bots]", "bot " + bot_id + " transport failed: " + e.what());
    }
    ended->signal.try_send(boost::system::error_code());
    // Messages already queued are still handled before the runner ends.
    queue->close();
    co_await queue->done.async_receive(asio::use_awaitable);
  }

  ended->signal.try_send(boost::system::error_code());  // without a driver nothing was opened
  if (rejected) {
    log_line("[bots]", "bot " + bot_id + " 凭据失效，清凭据停轮询");
    try {
      store::clear_bot_credentials(*db_->lock(), bot_id);
    } catch (const std::exception& e) {
      log_line("[bots]", "bot " + bot_id + ": the rejected credentials not cleared: " + e.what());
    }
    emit_bot_changed();
  }
  bool any;
  {
    std::lock_guard lock(running_mu_);
    auto it = running_bots_.find(bot_id);
    // A newer run of the same bot keeps its entry.
    if (it != running_bots_.end() && it->second == running) running_bots_.erase(it);
    any = !running_bots_.empty();
  }
  report_activity(any);
}

asio::awaitable<void> BotManager::send_bot_reply(std::string bot_id, std::string target, std::string text) {
  std::optional<store::BotCredentials> creds;
  store::BotKind kind;
  try {
    auto conn = db_->lock();
    creds = store::get_bot_credentials(*conn, bot_id);
    kind = store::get_bot(*conn, bot_id).kind;
  } catch (const std::exception&) {
    co_return;
  }
  if (!creds) co_return;
  std::unique_ptr<BotDriver> driver = hooks_.make_driver ? hooks_.make_driver(kind, bot_id) : nullptr;
  if (!driver) co_return;
  std::string failure;
  try {
    co_await driver->send(std::move(*creds), std::move(target), std::move(text));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) log_line("[bots]", "reply failed (bot " + bot_id + "): " + failure);
}

void BotManager::emit_bot_changed() {
  if (!events_) return;
  try {
    events_->emit("bot/changed", nullptr);
  } catch (const std::exception& e) {
    log_line("[bots]", std::string("bot/changed not sent: ") + e.what());
  }
}

std::optional<int64_t> BotManager::session_current_task(const std::string& bot_id, const std::string& user_id) {
  try {
    auto s = store::get_bot_session(*db_->lock(), bot_id, user_id);
    return s ? s->current_task_id : std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<int64_t> BotManager::session_current_workspace(const std::string& bot_id, const std::string& user_id) {
  try {
    auto s = store::get_bot_session(*db_->lock(), bot_id, user_id);
    return s ? s->current_workspace_id : std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> BotManager::session_reply_target(const std::string& bot_id, const std::string& user_id) {
  try {
    auto s = store::get_bot_session(*db_->lock(), bot_id, user_id);
    return s ? s->last_context_token : std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

int BotManager::get_turn_state(int64_t task_id) const {
  std::lock_guard lock(turn_mu_);
  auto it = turn_states_.find(task_id);
  return it == turn_states_.end() ? 0 : it->second;
}

void BotManager::set_turn_state(int64_t task_id, int state) {
  std::lock_guard lock(turn_mu_);
  turn_states_[task_id] = state;
}

int BotManager::get_output_seen(int64_t task_id) const {
  std::lock_guard lock(output_mu_);
  auto it = output_seen_.find(task_id);
  return it == output_seen_.end() ? 0 : it->second;
}

void BotManager::set_output_seen(int64_t task_id, int seen) {
  std::lock_guard lock(output_mu_);
  output_seen_[task_id] = seen;
}

void BotManager::append_reply_buffer(int64_t task_id, std::string_view text) {
  std::lock_guard lock(buffer_mu_);
  reply_buffers_[task_id] += text;
}

std::optional<std::string> BotManager::take_reply_buffer(int64_t task_id) {
  std::string text;
  {
    std::lock_guard lock(buffer_mu_);
    auto it = reply_buffers_.find(task_id);
    if (it == reply_buffers_.end()) return std::nullopt;
    text = std::move(it->second);
    reply_buffers_.erase(it);
  }
  std::string trimmed = store::trim_unicode(text);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

namespace {

std::string new_activation_code() {
  std::random_device rd;
  const unsigned n = std::uniform_int_distribution<unsigned>(0, 999999)(rd);
  std::string digits = std::to_string(n);
  return std::string(6 - digits.size(), '0') + digits;
}

bool six_digits(std::string_view s) {
  return s.size() == 6 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

BotManager::Activation& BotManager::live_activation(const std::string& bot_id, std::chrono::system_clock::time_point now) {
  Activation& a = activations_[bot_id];
  if (a.current.code.empty() || now >= a.current.expires_at) {
    a.current = {new_activation_code(), now + kActivationCodeLife};
  }
  return a;
}

BotManager::ActivationCode BotManager::current_activation_code(const std::string& bot_id) {
  std::lock_guard lock(code_mu_);
  return live_activation(bot_id, activation_now()).current;
}

BotManager::ActivationAttempt BotManager::try_activation_code(const std::string& bot_id, const std::string& chat_key,
                                                              std::string_view text) {
  const std::string attempt = store::trim_unicode(text);
  if (!six_digits(attempt)) return {};  // not a guess: nothing to count
  const auto now = activation_now();
  bool renewed = false;
  ActivationAttempt out;
  {
    std::lock_guard lock(code_mu_);
    Activation& a = live_activation(bot_id, now);
    if (a.chats.size() > 4096) {
      // Chats whose window and wait are over remember nothing worth keeping.
      std::erase_if(a.chats, [&](const auto& e) {
        return now >= e.second.locked_until && now - e.second.window_start >= kActivationWindow;
      });
    }
    Tries& chat = a.chats[chat_key];
    const auto locked_until = std::max(chat.locked_until, a.bot.locked_until);
    if (now < locked_until) {
      out.result = ActivationAttempt::kWait;
      out.wait = std::chrono::ceil<std::chrono::seconds>(locked_until - now);
      return out;
    }
    if (attempt == a.current.code) {
      a.chats.erase(chat_key);
      a.current = {new_activation_code(), now + kActivationCodeLife};  // used: the next chat needs a new one
      out.result = ActivationAttempt::kActivated;
      renewed = true;
    } else {
      // Counts one wrong try; true when it used up the window's tries.
      auto count = [&](Tries& t, int limit) {
        if (t.wrong == 0 || now - t.window_start >= kActivationWindow) t = {0, now, {}};
        if (++t.wrong < limit) return false;
        t = {0, now, now + kActivationWindow};
        return true;
      };
      const bool chat_spent = count(chat, kActivationTries);
      const bool bot_spent = count(a.bot, kActivationBotTries);
      if (chat_spent || bot_spent) {
        // Whatever the guesses so far narrowed down is worth nothing against a new code.
        a.current = {new_activation_code(), now + kActivationCodeLife};
        renewed = true;
        out.result = ActivationAttempt::kWait;
        out.wait = std::chrono::duration_cast<std::chrono::seconds>(kActivationWindow);
      }
    }
  }
  if (renewed) emit_bot_changed();  // the dialog shows the new code
  return out;
}

void BotManager::deliver_bot_replies(const std::string& bot_id, const std::string& chat_key,
                                     std::vector<std::string> texts) {
  if (texts.empty()) return;
  bool start = false;
  {
    std::lock_guard lock(outbox_mu_);
    Outbox& box = outboxes_[{bot_id, chat_key}];
    for (auto& t : texts) box.texts.push_back(std::move(t));
    if (!box.draining) box.draining = start = true;
  }
  if (start) asio::co_spawn(ex_, drain_replies(bot_id, chat_key), asio::detached);
}

asio::awaitable<void> BotManager::drain_replies(std::string bot_id, std::string chat_key) {
  auto self = shared_from_this();
  while (true) {
    std::string text;
    {
      std::lock_guard lock(outbox_mu_);
      Outbox& box = outboxes_[{bot_id, chat_key}];
      if (box.texts.empty()) {
        box.draining = false;
        co_return;
      }
      text = std::move(box.texts.front());
      box.texts.pop_front();
    }
    // Without a reply target (no plain message yet) the output has nowhere to go.
    if (auto target = session_reply_target(bot_id, chat_key)) co_await send_bot_reply(bot_id, *target, std::move(text));
  }
}

bool BotManager::is_running(const std::string& bot_id) const {
  std::lock_guard lock(running_mu_);
  return running_bots_.count(bot_id) != 0;
}

size_t BotManager::running_count() const {
  std::lock_guard lock(running_mu_);
  return running_bots_.size();
}

store::NewTaskConfig BotManager::bot_task_config(store::NewTaskConfig config,
                                                 const std::vector<const driver::FamilySettings*>& families) {
  config.permission_mode = store::PermissionMode::kBypassPermissions;
  for (const driver::FamilySettings* family : families) family->open_for_chat(config);
  return config;
}

}  // namespace tw::bots
