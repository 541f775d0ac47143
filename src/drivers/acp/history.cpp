// load_history of a task of a family built on ACP: the agent keeps the session in its own
// files, which the family's room reads. What all share: the read runs on the blocking pool.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/core/core.h"
#include "dispatch/app.h"
#include "dispatch/state.h"
#include "drivers/acp/acp.h"
#include "session/history_entry.h"
#include "session/open_tool_cards.h"
#include "store/tasks.h"

namespace tw::acp {

namespace asio = boost::asio;
using Entries = std::vector<session::HistoryEntry>;

namespace {

// The agent records a call's result when the call ends: one without a result while no
// turn of the task runs was cut by an interrupt, a stop or the program's exit, and reads
// as its card ended live. The agent records no end of such a turn: a turn of the main
// conversation with a cut call ends with the note the chat showed after the interrupt.
void end_cut_turns(Entries& entries) {
  namespace hist = session::hist;
  Entries out;
  out.reserve(entries.size() + 1);
  bool cut = false;
  auto end_turn = [&] {
    if (cut) out.push_back(hist::SystemNote{std::string(session::kInterruptedByUserText)});
    cut = false;
  };
  for (auto& e : entries) {
    if (std::holds_alternative<hist::User>(e)) end_turn();
    if (auto* call = std::get_if<hist::ToolCall>(&e); call && !call->result) {
      session::read_cut_call_as_interrupted(*call);
      cut = cut || !call->parent_tool_use_id;
    }
    out.push_back(std::move(e));
  }
  end_turn();
  entries = std::move(out);
}

asio::awaitable<Entries> read_job(std::function<Entries()> read, bool cut) {
  try {
    Entries entries = read();
    if (cut) end_cut_turns(entries);
    co_return entries;
  } catch (const AppError&) {
    throw;
  } catch (const std::exception& e) {
    throw AppError::internal(std::string("后台任务失败: ") + e.what());
  }
}

}  // namespace

asio::awaitable<Entries> AcpAgent::load_history(dispatch::App& app, state::AppState& st, driver::TaskRef task) {
  store::Task row;
  {
    auto c = st.db->lock();
    row = store::get_task(*c, task.task_id);
  }
  std::function<Entries()> read = history_reader(app, st, row);
  if (!read) co_return Entries{};
  auto agents = driver_.lock();
  const bool running = agents && agents->turn_in_flight(task.task_id);
  co_return co_await asio::co_spawn(app.blocking(), read_job(std::move(read), !running),
                                    asio::use_awaitable);
}

}  // namespace tw::acp
