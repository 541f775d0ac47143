#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/http/http.h"
#include "drivers/agent_io/final_status.h"
#include "drivers/opencode/opencode.h"
#include "store/task_family_config.h"
#include "store/tasks.h"
#include "store/workspaces.h"

namespace tw::opencode {

namespace {

namespace ev = session::ev;
using nlohmann::json;

constexpr std::string_view kTimeoutNote = "opencode 回合超时(长时间无事件),已中止本回合";
constexpr std::string_view kPermissionTimeoutNote = "OpenCode 权限请求等待超时，已自动拒绝";
constexpr std::string_view kQuestionTimeoutNote = "OpenCode 提问等待超时，已自动取消";
constexpr auto kSubscribeLimit = std::chrono::seconds(10);

// Sleeps in short steps until `done` holds or `limit` passes; true when it holds.
asio::awaitable<bool> wait_until(const std::function<bool()>& done, std::chrono::steady_clock::duration limit) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    t.expires_after(std::chrono::milliseconds(20));
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return true;
}

// The coroutine bodies below take what they use as parameters, which live in their own
// frames for as long as they run.
asio::awaitable<void> read_events(std::shared_ptr<OpencodeClient> events, std::function<bool(std::string_view)> on_chunk,
                                  std::chrono::seconds idle) {
  co_await events->subscribe_events(on_chunk, idle);
}

asio::awaitable<void> send_command(std::shared_ptr<OpencodeClient> client, std::string session_id,
                                   OpencodeCommand cmd) {
  co_await client->command(session_id, cmd.name, cmd.arguments);
}

}  // namespace

// The state one turn shares between its coroutine and the event-stream callback (which
// runs on the HTTP client's strand); `mu` guards it.
struct OpencodeDriver::Turn {
  explicit Turn(std::string session) : fold(std::move(session)) {}
  std::mutex mu;
  OpencodeTurnFold fold;
  http::SseLineReader reader;
  bool connected = false;
  bool ended = false;
  bool end_error = false;
  bool stream_done = false;
  std::exception_ptr stream_error;
  asio::cancellation_signal cancel;
  // The last news of the turn; heartbeats are not news, and time spent waiting for the
  // user is not silence.
  std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
  std::set<std::string> waiting;  // prompts the user has not answered yet
  bool stalled = false;
  // The answer time-outs run on one strand and end with the turn.
  asio::any_io_executor timer_ex;
  std::vector<std::shared_ptr<asio::steady_timer>> timers;
  bool timers_cancelled = false;
};

json opencode_question_answers(const json& questions, const json& answers) {
  json out = json::array();
  if (!questions.is_array()) return out;
  auto labels = [](const json* v) {
    json list = json::array();
    if (v == nullptr) return list;
    if (v->is_string()) {
      list.push_back(*v);
    } else if (v->is_array()) {
      for (const auto& x : *v) {
        if (x.is_string()) list.push_back(x);
      }
    }
    return list;
  };
  for (const auto& q : questions) {
    const json* found = nullptr;
    for (const char* key : {"question", "header"}) {
      if (found || !q.is_object() || !answers.is_object()) break;
      auto k = q.find(key);
      if (k == q.end() || !k->is_string()) continue;
      auto a = answers.find(k->get<std::string>());
      if (a != answers.end()) found = &*a;
    }
    out.push_back(labels(found));
  }
  return out;
}

std::string opencode_task_dir(store::Conn& conn, int64_t task_id) {
  auto task = store::get_task(conn, task_id);
  std::optional<std::string> workspace;
  for (auto& w : store::list_workspaces(conn)) {
    if (w.id == task.workspace_id) workspace = std::move(w.path);
  }
  if (!workspace) throw AppError::not_found("workspace");
  if (task.worktree_path && !task.worktree_path->empty()) return *task.worktree_path;
  return *workspace;
}

OpencodeDriver::OpencodeDriver(asio::any_io_executor ex, OpencodeDriverServices services)
    : ex_(std::move(ex)), services_(std::move(services)) {}

bool OpencodeDriver::begin_migration(int64_t task_id) {
  std::lock_guard lock(mu_);
  if (running_.count(task_id) || migrating_.count(task_id)) return false;
  migrating_.insert(task_id);
  return true;
}

void OpencodeDriver::end_migration(int64_t task_id) {
  std::lock_guard lock(mu_);
  migrating_.erase(task_id);
}

bool OpencodeDriver::turn_running(int64_t task_id) {
  std::lock_guard lock(mu_);
  return running_.count(task_id) > 0;
}

void OpencodeDriver::emit(int64_t task_id, session::DisplayEvent event) {
  if (services_.emitter) services_.emitter->emit_task_event(std::to_string(task_id), std::move(event));
}

void OpencodeDriver::clear_permissions(int64_t task_id) {
  if (services_.permissions) services_.permissions->forget(task_id);
  forget_questions(task_id);
}

void OpencodeDriver::forget_questions(int64_t task_id) {
  std::lock_guard lock(questions_mu_);
  questions_.erase(task_id);
}

std::optional<OpencodeDriver::AskedQuestion> OpencodeDriver::take_question(int64_t task_id,
                                                                        const std::string& request_id) {
  std::lock_guard lock(questions_mu_);
  auto t = questions_.find(task_id);
  if (t == questions_.end()) return std::nullopt;
  auto it = t->second.find(request_id);
  if (it == t->second.end()) return std::nullopt;
  AskedQuestion out = std::move(it->second);
  t->second.erase(it);
  return out;
}

bool OpencodeDriver::prompt_pending(int64_t task_id, const std::string& request_id) {
  {
    std::lock_guard lock(questions_mu_);
    auto t = questions_.find(task_id);
    if (t != questions_.end() && t->second.count(request_id)) return true;
  }
  return services_.permissions && services_.permissions->asking_session(task_id, request_id);
}

asio::awaitable<void> OpencodeDriver::answer_timeout(int64_t task_id, std::string request_id, bool question,
                                                     OpencodeEndpoint endpoint, std::shared_ptr<Turn> turn) {
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, services_.answer_timeout);
  {
    std::lock_guard lock(turn->mu);
    if (turn->timers_cancelled) co_return;
    turn->timers.push_back(timer);
  }
  boost::system::error_code ec;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;  // the turn ended first
  // Whoever removes the record owns the ending: an answer, a stop or the turn's end came first.
  std::optional<std::string> asker;
  if (question) {
    if (auto q = take_question(task_id, request_id)) asker = q->session_id;
  } else if (services_.permissions) {
    asker = services_.permissions->asking_session(task_id, request_id);
    if (asker && !services_.permissions->take(task_id, request_id)) asker.reset();
  }
  if (!asker) co_return;
  {
    std::lock_guard lock(turn->mu);
    turn->waiting.erase(request_id);
    turn->last_activity = std::chrono::steady_clock::now();
  }
  emit(task_id, ev::InteractionResolved{request_id, std::nullopt, std::string(question ? "cancel" : "deny")});
  emit(task_id, ev::SystemNote{std::string(question ? kQuestionTimeoutNote : kPermissionTimeoutNote),
                               std::string("error")});
  OpencodeClient client(ex_, endpoint);
  try {
    if (question) {
      co_await client.reject_question(request_id);
    } else {
      co_await client.reply_permission(*asker, request_id, false);
    }
  } catch (const std::exception& e) {
    log_line("opencode", std::string("safe answer after the answer time-out failed: ") + e.what());
  }
}

void OpencodeDriver::end_turn(int64_t task_id, uint64_t serial) {
  std::lock_guard lock(mu_);
  auto it = running_.find(task_id);
  if (it != running_.end() && it->second == serial) running_.erase(it);
}

void OpencodeDriver::finish_opencode_turn(int64_t task_id, uint64_t serial, bool is_error,
                                          std::optional<session::Usage> usage) {
  end_turn(task_id, serial);
  clear_permissions(task_id);
  if (usage) emit(task_id, ev::UsageReport{*usage});
  auto status = is_error ? store::TaskStatus::kError : store::TaskStatus::kIdle;
  auto refused = agent_io::write_final_status(services_.store, task_id, status);
  emit(task_id, ev::Result{is_error});
  agent_io::settle_final_status(ex_, services_.store, services_.emit_status, task_id, status, refused, "[opencode]",
                                [&](const std::string& note) { emit(task_id, ev::SystemNote{note, std::string("error")}); });
}

asio::awaitable<std::pair<OpencodeEndpoint, std::string>> OpencodeDriver::ensure_opencode_session(
    const OpencodeTurnRequest& r) {
  OpencodeEndpoint endpoint = co_await services_.pool->ensure_opencode_server(r.cwd, r.env, r.proxy);
  std::optional<std::string> session, permission;
  try {
    auto c = services_.store.lock();
    auto task = store::get_task(*c, r.task_id);
    session = task.opencode_session_id;
    permission = task.opencode_permission;
  } catch (const std::exception& e) {
    log_line("[opencode]", "task " + std::to_string(r.task_id) + " unreadable, a new session: " + e.what());
  }
  if (session && !session->empty()) co_return std::make_pair(endpoint, *session);
  OpencodeClient client(ex_, endpoint);
  json body = opencode_session_body(r.model, r.agent, permission);
  std::string id = co_await client.create_session(body);
  {
    auto c = services_.store.lock();
    store::set_opencode_session_id(*c, r.task_id, id);
  }
  emit(r.task_id, ev::Init{id});
  co_return std::make_pair(endpoint, id);
}

asio::awaitable<void> OpencodeDriver::run_opencode_turn(OpencodeTurnRequest r) {
  const int64_t task_id = r.task_id;
  uint64_t serial = 0;
  {
    std::lock_guard lock(mu_);
    // A second turn would read the same stream and end at the first end it sees.
    if (running_.count(task_id)) throw AppError::invalid("OpenCode 当前仍有一轮在运行");
    if (migrating_.count(task_id)) throw AppError::invalid("OpenCode 会话正在迁移到新目录,请稍后再发送");
    serial = ++next_serial_;
    running_[task_id] = serial;
  }
  struct Release {
    OpencodeDriver* d;
    int64_t id;
    uint64_t serial;
    ~Release() { d->end_turn(id, serial); }
  } release{this, task_id, serial};
  auto lease = services_.pool->begin_turn(r.cwd);

  // 1. Session.
  std::pair<OpencodeEndpoint, std::string> found;
  std::exception_ptr failed;
  try {
    found = co_await ensure_opencode_session(r);
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed) {
    finish_opencode_turn(task_id, serial, true, std::nullopt);
    std::rethrow_exception(failed);
  }
  const OpencodeEndpoint endpoint = found.first;
  const std::string session_id = found.second;

  // 2. Running, told to the window once it is on disk.
  bool running = false;
  try {
    auto c = services_.store.lock();
    store::set_task_status(*c, task_id, store::TaskStatus::kRunning);
    running = true;
  } catch (const std::exception& e) {
    log_line("[opencode]", "task " + std::to_string(task_id) + ": running status not stored: " + e.what());
  }
  if (running && services_.emit_status) services_.emit_status(task_id, store::TaskStatus::kRunning);

  // 3. Subscribe before sending, so no event of the turn is missed.
  auto turn = std::make_shared<Turn>(session_id);
  turn->timer_ex = asio::make_strand(ex_);
  // However the turn ends, its answer time-outs go with it.
  struct EndTimers {
    std::shared_ptr<Turn> turn;
    ~EndTimers() {
      std::vector<std::shared_ptr<asio::steady_timer>> timers;
      {
        std::lock_guard lock(turn->mu);
        turn->timers_cancelled = true;
        timers.swap(turn->timers);
      }
      asio::post(turn->timer_ex, [timers] {
        for (auto& t : timers) t->cancel();
      });
    }
  } end_timers{turn};
  auto events = std::make_shared<OpencodeClient>(ex_, endpoint);
  auto self = shared_from_this();
  auto on_line = [self, turn, task_id, endpoint](std::string_view line) {
    if (turn->ended) return;
    auto event = opencode_data_line(line);
    if (!event) return;
    TurnStep step = turn->fold.on_event(*event);
    if (step.activity) turn->last_activity = std::chrono::steady_clock::now();
    if (step.permission || step.question) {
      const std::string& id = step.permission ? step.permission->request_id : step.question->request_id;
      if (turn->waiting.insert(id).second) {
        const bool question = step.question.has_value();
        // Posted: a spawn from here could start the time-out at once, on this thread,
        // which holds the turn's lock the time-out takes.
        asio::post(turn->timer_ex, [self, task_id, id, question, endpoint, turn] {
          asio::co_spawn(
              turn->timer_ex,
              [self, task_id, id, question, endpoint, turn]() -> asio::awaitable<void> {
                co_await self->answer_timeout(task_id, id, question, endpoint, turn);
              },
              asio::detached);
        });
      }
    }
    if (step.question) {
      std::lock_guard lock(self->questions_mu_);
      self->questions_[task_id][step.question->request_id] =
          AskedQuestion{step.question->session_id, step.question->questions};
    }
    if (step.settled) {
      // Answered (here or in another OpenCode client): the turn moves again.
      turn->waiting.erase(*step.settled);
      self->take_question(task_id, *step.settled);
      if (self->services_.permissions) self->services_.permissions->take(task_id, *step.settled);
    }
    if (step.permission && self->services_.permissions) {
      self->services_.permissions->record(task_id, step.permission->request_id,
                                          step.permission->session_id, *step.permission->record);
    }
    if (step.session_id) {
      try {
        auto c = self->services_.store.lock();
        store::set_opencode_session_id(*c, task_id, *step.session_id);
      } catch (const std::exception& e) {
        log_line("[opencode]", "task " + std::to_string(task_id) + ": session id not stored: " + e.what());
      }
    }
    for (auto& e : step.emit) self->emit(task_id, std::move(e));
    if (step.end) {
      turn->ended = true;
      turn->end_error = *step.end;
    }
  };
  auto on_chunk = [turn, on_line](std::string_view chunk) {
    std::lock_guard lock(turn->mu);
    turn->connected = true;
    turn->reader.feed(chunk, on_line);
    return !turn->ended;
  };
  auto strand = asio::make_strand(ex_);
  const auto idle = services_.idle_timeout;
  // The turn's own silence limit is watched below, where heartbeats and waits for the
  // user do not count; the stream's limit only catches a server that sends nothing at
  // all for longer than any wait.
  const auto stream_idle =
      idle * 2 + std::chrono::ceil<std::chrono::seconds>(services_.answer_timeout);
  std::function<bool(std::string_view)> handler = on_chunk;
  asio::co_spawn(
      strand, read_events(events, handler, stream_idle),
      asio::bind_cancellation_slot(turn->cancel.slot(), [turn](std::exception_ptr e) {
        std::lock_guard lock(turn->mu);
        turn->stream_error = e;
        turn->stream_done = true;
      }));
  auto cancel_stream = [turn, strand] {
    asio::post(strand, [turn] { turn->cancel.emit(asio::cancellation_type::terminal); });
  };
  auto locked = [turn](auto f) {
    return [turn, f] {
      std::lock_guard lock(turn->mu);
      return f(*turn);
    };
  };
  // Every predicate is named before its wait: g++ 12 destroys temporaries made inside a
  // co_await expression twice, and these hold the turn.
  const std::function<bool()> connected = locked([](Turn& t) { return t.connected || t.stream_done; });
  const std::function<bool()> stream_done = locked([](Turn& t) { return t.stream_done; });
  co_await wait_until(connected, kSubscribeLimit);
  std::optional<std::string> subscribe_error;
  {
    std::lock_guard lock(turn->mu);
    if (!turn->connected) {
      subscribe_error = "no response";
      if (turn->stream_error) {
        try {
          std::rethrow_exception(turn->stream_error);
        } catch (const std::exception& e) {
          subscribe_error = e.what();
        }
      }
    }
  }
  if (subscribe_error) {
    cancel_stream();
    co_await wait_until(stream_done, std::chrono::seconds(5));
    finish_opencode_turn(task_id, serial, true, std::nullopt);
    throw AppError::internal("订阅 opencode SSE 失败: " + *subscribe_error);
  }

  // 4-5. Command or prompt.
  std::vector<std::string> commands, skills;
  std::string_view trimmed = r.text;
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.front()))) trimmed.remove_prefix(1);
  if (!trimmed.empty() && trimmed.front() == '/') {
    auto config_home = opencode_config_dir(services_.pool->services().data_dir);
    commands = opencode_command_names(config_home, fs::path(r.cwd));
    if (services_.home) {
      for (const auto& s : collect_opencode_skills(config_home, *services_.home, fs::path(r.cwd))) skills.push_back(s.key);
    }
  }
  OpencodeInput input = prepare_opencode_input(r.text, commands, skills);
  if (auto* cmd = std::get_if<OpencodeCommand>(&input)) {
    auto client = std::make_shared<OpencodeClient>(ex_, endpoint);
    asio::co_spawn(
        ex_, send_command(client, session_id, *cmd),
        [](std::exception_ptr e) {
          if (!e) return;
          try {
            std::rethrow_exception(e);
          } catch (const std::exception& err) {
            log_line("opencode", std::string("send_command 失败: ") + err.what());
          }
        });
  } else {
    std::string body = opencode_prompt_body(r.model, r.agent, std::get<OpencodePrompt>(input).text);
    OpencodeClient client(ex_, endpoint);
    std::exception_ptr prompt_failed;
    try {
      co_await client.prompt_async(session_id, body);
    } catch (...) {
      prompt_failed = std::current_exception();
    }
    if (prompt_failed) {
      cancel_stream();
      co_await wait_until(stream_done, std::chrono::seconds(5));
      finish_opencode_turn(task_id, serial, true, std::nullopt);
      std::rethrow_exception(prompt_failed);
    }
  }

  // 6. Read until the end, or until the turn has had no news for the silence limit while
  // nothing waited for the user.
  const std::function<bool()> ended_or_silent = locked([this, task_id, idle, cancel_stream](Turn& t) {
                        if (t.stream_done) return true;
                        auto now = std::chrono::steady_clock::now();
                        // A prompt answered, stopped or timed out no longer holds the turn,
                        // whether or not OpenCode has said so yet.
                        std::erase_if(t.waiting, [&](const std::string& id) { return !prompt_pending(task_id, id); });
                        if (!t.waiting.empty()) t.last_activity = now;
                        if (!t.stalled && !t.ended && now - t.last_activity > idle) {
                          t.stalled = true;
                          cancel_stream();
                        }
                        return false;
                      });
  co_await wait_until(ended_or_silent, std::chrono::hours(24 * 365));
  bool ended, end_error, stalled;
  std::exception_ptr error;
  std::optional<session::Usage> usage;
  {
    std::lock_guard lock(turn->mu);
    ended = turn->ended;
    end_error = turn->end_error;
    stalled = turn->stalled;
    error = turn->stream_error;
    usage = turn->fold.take_pending_usage();
  }
  if (ended) {
    finish_opencode_turn(task_id, serial, end_error, usage);
    co_return;
  }
  bool timed_out = stalled;
  std::optional<std::string> read_error;
  if (error && !stalled) {
    try {
      std::rethrow_exception(error);
    } catch (const http::TransportError& e) {
      timed_out = e.timed_out();
      if (!timed_out) read_error = e.what();
    } catch (const std::exception& e) {
      read_error = e.what();
    }
  }
  if (timed_out) {
    emit(task_id, ev::SystemNote{std::string(kTimeoutNote), std::string("error")});
    // The silence limit also stops OpenCode, or it would go on working unseen.
    OpencodeClient client(ex_, endpoint);
    try {
      co_await client.abort(session_id);
    } catch (const std::exception& e) {
      log_line("opencode", std::string("abort after time-out failed: ") + e.what());
    }
  } else if (read_error) {
    emit(task_id, ev::SystemNote{"opencode 事件流读取错误: " + *read_error, std::string("error")});
  }
  finish_opencode_turn(task_id, serial, true, usage);
}

asio::awaitable<void> OpencodeDriver::abort_opencode_session(int64_t task_id, std::string cwd) {
  std::optional<std::string> session;
  try {
    auto c = services_.store.lock();
    session = store::get_task(*c, task_id).opencode_session_id;
  } catch (const std::exception& e) {
    log_line("[opencode]", "task " + std::to_string(task_id) + " unreadable, nothing to abort: " + e.what());
  }
  if (!session || session->empty()) co_return;
  auto endpoint = services_.pool->running_server(cwd);
  if (!endpoint) co_return;  // no server for the folder: nothing of the session runs
  OpencodeClient client(ex_, *endpoint);
  co_await client.abort(*session);
}

asio::awaitable<void> OpencodeDriver::reply_question(int64_t task_id, std::string cwd, std::string request_id,
                                                     json answers) {
  std::optional<AskedQuestion> asked;
  {
    std::lock_guard lock(questions_mu_);
    auto t = questions_.find(task_id);
    if (t != questions_.end()) {
      auto it = t->second.find(request_id);
      if (it != t->second.end()) asked = it->second;
    }
  }
  if (!asked) throw AppError::not_found("question request " + request_id);
  auto endpoint = services_.pool->running_server(cwd);
  if (!endpoint) throw AppError::internal("opencode 服务未运行");
  OpencodeClient client(ex_, *endpoint);
  co_await client.reply_question(request_id, opencode_question_answers(*asked->questions, answers));
  take_question(task_id, request_id);
}

asio::awaitable<void> OpencodeDriver::reply_permission(int64_t task_id, std::string cwd, std::string request_id,
                                                       bool allow) {
  std::optional<std::string> asker;
  if (services_.permissions) asker = services_.permissions->asking_session(task_id, request_id);
  if (!asker) throw AppError::not_found("permission request " + request_id);
  auto endpoint = services_.pool->running_server(cwd);
  if (!endpoint) throw AppError::internal("opencode 服务未运行");
  OpencodeClient client(ex_, *endpoint);
  co_await client.reply_permission(*asker, request_id, allow);
  if (services_.permissions) services_.permissions->take(task_id, request_id);
}

}  // namespace tw::opencode
