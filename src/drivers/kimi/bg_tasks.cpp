// The background tasks of one Kimi Code process: the starts the ACP driver reads become
// records announced with bgtask/changed, and a poll follows them in the session folder (a
// status file per task, and the background turns Kimi Code writes to the wire log). The
// poll keeps the tracker alive while it runs and ends after five quiet rounds.
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/core/core.h"
#include "dispatch/app.h"
#include "dispatch/state.h"
#include "drivers/agent_io/bg_task.h"
#include "drivers/agent_io/final_status.h"
#include "drivers/kimi/kimi.h"
#include "store/tasks.h"

namespace tw::kimi {

namespace asio = boost::asio;
using store::TaskStatus;

namespace {

class KimiBgTasks : public acp::AcpBackgroundTasks, public std::enable_shared_from_this<KimiBgTasks> {
 public:
  KimiBgTasks(dispatch::App& app, store::StoreHandle store, acp::AcpProcessView view)
      : app_(app), store_(std::move(store)), p_(std::move(view)) {}

  void started(const acp::AcpBgStart& start) override;
  void fail_all() override;
  bool any_running() override;

 private:
  void publish(const std::string& id, const agent_io::BgTask& t);
  std::optional<std::filesystem::path> session_dir();
  void set_status(TaskStatus st, bool touch);
  asio::awaitable<void> poll(std::filesystem::path dir);

  static constexpr std::chrono::milliseconds kPollPeriod{2000};

  dispatch::App& app_;
  store::StoreHandle store_;
  acp::AcpProcessView p_;
  std::mutex mu_;
  KimiBgWireState wire_;
  std::map<std::string, agent_io::BgTask> tasks_;
  uint64_t wire_offset_ = 0;
  bool poll_running_ = false;
};

void KimiBgTasks::publish(const std::string& id, const agent_io::BgTask& t) {
  state::BgTaskEvent event = agent_io::bg_task_event(p_.task_id, id, t, std::nullopt);
  agent_io::bg_task_listeners(app_)->notify(nlohmann::json(state::bg_task_event_json(event)));
  try {
    state::emit_bgtask(app_.events(), event);
  } catch (const std::exception& e) {
    log_line("[kimi]", std::string("bgtask/changed not sent: ") + e.what());
  }
}

std::optional<std::filesystem::path> KimiBgTasks::session_dir() {
  auto sid = p_.session_id();
  if (!sid) return std::nullopt;
  return read_kimi_session_index(*sid);
}

void KimiBgTasks::set_status(TaskStatus st, bool touch) {
  std::optional<std::string> refused;
  try {
    auto c = store_.lock();
    store::in_transaction(*c, [&] {
      store::set_task_status(*c, p_.task_id, st);
      if (touch) store::touch_task_activity(*c, p_.task_id);
    });
  } catch (const std::exception& e) {
    refused = e.what();
  }
  if (st == TaskStatus::kRunning) {
    // The window is told only what the store holds; the agent's events still show its work.
    if (refused) log_line("[kimi]", "task " + std::to_string(p_.task_id) + ": running status not stored: " + *refused);
    else state::emit_task_status(app_.events(), p_.task_id, st);
    return;
  }
  dispatch::App* app = &app_;
  agent_io::settle_final_status(
      app_.io().get_executor(), store_, [app](int64_t t, TaskStatus s) { state::emit_task_status(app->events(), t, s); },
      p_.task_id, st, refused, "[kimi]", nullptr);
}

bool KimiBgTasks::any_running() {
  std::lock_guard l(mu_);
  for (auto& [id, t] : tasks_)
    if (t.status == "running") return true;
  return false;
}

void KimiBgTasks::started(const acp::AcpBgStart& start) {
  // The id names a status file and an output folder: only a plain name may.
  if (!is_plain_task_id(start.task_id)) {
    log_line(p_.tag, "后台任务 id 不可用作文件名,忽略: " + lossy_utf8(start.task_id));
    return;
  }
  auto [cls, port] = agent_io::classify_bg_task(start.kind, start.command);
  auto dir = session_dir();
  agent_io::BgTask record;
  record.tool_use_id = start.tool_call_id;
  record.kind = start.kind;
  record.description = start.description;
  record.status = "running";
  record.name = start.subagent_type;
  record.port = port;
  record.cls = cls;
  if (dir && start.kind == "local_bash")
    record.output_file = lossy_utf8((*dir / "agents" / "main" / "tasks" / start.task_id / "output.log").string());
  std::optional<uint64_t> length;
  if (dir) {
    std::error_code ec;
    auto size = std::filesystem::file_size(*dir / "agents" / "main" / "wire.jsonl", ec);
    if (!ec) length = size;
  }
  bool start_poll = false;
  {
    std::lock_guard l(mu_);
    if (length && wire_offset_ == 0) wire_offset_ = *length;
    tasks_[start.task_id] = record;
  }
  publish(start.task_id, record);
  {
    std::lock_guard l(mu_);
    if (!poll_running_) start_poll = poll_running_ = true;
  }
  if (!start_poll) return;
  dir = session_dir();
  if (!dir) {
    {
      std::lock_guard l(mu_);
      poll_running_ = false;
    }
    log_line("[kimi " + std::to_string(p_.task_id) + "]", "后台任务完成轮询未启动:会话目录定位失败");
    return;
  }
  asio::co_spawn(app_.io().get_executor(),
                 [self = shared_from_this(), dir = *dir]() { return self->poll(dir); }, asio::detached);
}

void KimiBgTasks::fail_all() {
  std::map<std::string, agent_io::BgTask> all;
  {
    std::lock_guard l(mu_);
    all = tasks_;
  }
  for (auto& [id, t] : all) {
    t.status = "failed";
    publish(id, t);
  }
  std::lock_guard l(mu_);
  tasks_.clear();
}

asio::awaitable<void> KimiBgTasks::poll(std::filesystem::path dir) {
  const auto tasks_dir = dir / "agents" / "main" / "tasks";
  const auto wire = dir / "agents" / "main" / "wire.jsonl";
  bool turn_active = false, marked = false;
  int idle = 0;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(kPollPeriod);
    co_await timer.async_wait(asio::use_awaitable);
    std::vector<std::string> ids;
    {
      std::lock_guard l(mu_);
      for (auto& [id, t] : tasks_)
        if (t.status == "running") ids.push_back(id);
    }
    for (auto& id : ids) {
      std::error_code ec;
      auto text = ::tw::read_file(tasks_dir / (id + ".json"), ec);
      if (!text) continue;
      auto status = parse_kimi_task_status(*text);
      if (!status) continue;
      auto final_status = kimi_task_final_status(*status);
      if (!final_status) continue;
      std::optional<agent_io::BgTask> copy;
      {
        std::lock_guard l(mu_);
        auto it = tasks_.find(id);
        if (it != tasks_.end() && it->second.status == "running") {
          it->second.status = *final_status;
          copy = it->second;
        }
      }
      if (copy) publish(id, *copy);
    }

    // New complete lines of the wire log.
    std::string text;
    {
      uint64_t offset;
      {
        std::lock_guard l(mu_);
        offset = wire_offset_;
      }
      std::ifstream in(wire, std::ios::binary);
      if (in) {
        in.seekg(static_cast<std::streamoff>(offset));
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto last = bytes.rfind('\n');
        if (last != std::string::npos) {
          bytes.resize(last + 1);
          std::lock_guard l(mu_);
          wire_offset_ = offset + last + 1;
          text = lossy_utf8(bytes);
        }
      }
    }
    if (!text.empty()) {
      std::vector<KimiBgWireItem> items;
      {
        std::lock_guard l(mu_);
        items = parse_kimi_bg_wire_lines(wire_, text);
      }
      for (auto& item : items) {
        if (std::holds_alternative<bgwire::TurnBegin>(item)) {
          turn_active = true;
          if (!p_.turn_in_flight()) {
            marked = true;
            set_status(TaskStatus::kRunning, true);
          }
        } else if (auto* e = std::get_if<bgwire::Event>(&item)) {
          p_.emit(std::move(e->event));
        } else if (std::holds_alternative<bgwire::TurnEnd>(item)) {
          if (auto usage = read_last_kimi_usage(dir)) p_.emit(session::ev::UsageReport{*usage});
          if (marked) {
            p_.emit(session::ev::Result{false});
            set_status(TaskStatus::kIdle, true);
            marked = false;
          }
          turn_active = false;
        } else {
          if (marked) {
            set_status(TaskStatus::kIdle, false);
            marked = false;
          }
          turn_active = false;
        }
      }
    }

    if (turn_active) {
      idle = 0;
      continue;
    }
    bool open_turn;
    {
      std::lock_guard l(mu_);
      open_turn = wire_.in_background_turn;
    }
    if (ids.empty() && !open_turn) {
      if (++idle >= 5) {
        std::lock_guard l(mu_);
        poll_running_ = false;
        co_return;
      }
    } else {
      idle = 0;
    }
  }
}

}  // namespace

std::shared_ptr<acp::AcpBackgroundTasks> make_kimi_bg_tasks(dispatch::App& app, store::StoreHandle store,
                                                            acp::AcpProcessView view) {
  return std::make_shared<KimiBgTasks>(app, std::move(store), std::move(view));
}

}  // namespace tw::kimi
