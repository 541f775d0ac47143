// The running status a send or an answer writes before its turn exists, and what puts the
// earlier status back when the send or answer fails before a turn takes the status over.
// A mark lives on the stack (or coroutine frame) of one send or answer.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/asio_fwd.h"
#include "base/core/events.h"
#include "store/connection.h"
#include "store/enums.h"

namespace tw::agent_io {

// What a failure does with a status that was already running when the mark was made.
enum class RunningBefore {
  // A send of its own: once it failed no turn backs running, which becomes idle.
  kBecomesIdle,
  // An answer to a turn that asked, or a send the running turn will refuse: that turn
  // owns the status and settles it.
  kTurnOwnsIt,
};

// Whom a restore is told to. A sender that always tells the window the status it put back
// keeps the window right even when another path showed the task running.
enum class RestoreNotice {
  // Only when the window was told the task runs (show()).
  kWhenShown,
  // Every restore that reached the store.
  kAlways,
};

// The status a failed send or answer puts back in place of running; none when the status
// is left to the turn under way.
std::optional<store::TaskStatus> status_to_restore(store::TaskStatus before, RunningBefore rule);

// Puts `back` in place of running in the store and then, when `tell_window`, in the window
// ("task/status"). A status that is no longer running was settled meanwhile by the task's
// reader (a turn that ended, a process that died, with its note) and is left alone. A
// store that fails is logged under `tag` as "task N: status not restored: <error>" and the
// window is not told. Never throws.
void restore_running(const store::StoreHandle& store, EventSink& events, int64_t task_id, store::TaskStatus back,
                     bool tell_window, std::string_view tag);

// A send whose turn was shown running and then failed before the agent took it ends in
// error: in the store, in the conversation (`show_end` writes the closing `result`, after any
// note that says why) and in the window's status. A store that refuses the status does not
// stop the window learning how the turn ended; the status is written again on `ex` (when
// given) once the store takes writes (final_status.h).
void fail_shown_send(const store::StoreHandle& store, EventSink& events, int64_t task_id,
                     const std::function<void()>& show_end, const boost::asio::any_io_executor& ex);
// The same without an executor: a refused status is not written again.
void fail_shown_send(const store::StoreHandle& store, EventSink& events, int64_t task_id,
                     const std::function<void()>& show_end);

// One send's or answer's mark. Unless handed over, its end puts the status back by the
// rule above, telling the window as `notice` says.
class RunningMark {
 public:
  // `events` must outlive the mark. `tag` heads the log line of a restore that fails.
  RunningMark(store::StoreHandle store, EventSink& events, int64_t task_id, RunningBefore rule, std::string tag,
              RestoreNotice notice = RestoreNotice::kWhenShown);
  RunningMark(const RunningMark&) = delete;
  RunningMark& operator=(const RunningMark&) = delete;
  ~RunningMark();

  // Writes running in the caller's hold of the store, so that the mark and the preamble's
  // reads see one state; `before` is the status read in that hold. Throws what the store
  // throws (nothing is marked then).
  void mark(store::Conn& c, store::TaskStatus before);
  // The same in a hold of its own, the status read first.
  void mark();
  // Tells the window the task runs.
  void show();
  // From here the turn (or the delivered answer) owns the status: nothing is put back.
  void hand_over() { handed_over_ = true; }

  store::TaskStatus before() const { return before_; }

 private:
  store::StoreHandle store_;
  EventSink& events_;
  int64_t task_id_;
  RunningBefore rule_;
  std::string tag_;
  RestoreNotice notice_;
  store::TaskStatus before_ = store::TaskStatus::kIdle;
  bool marked_ = false;
  bool shown_ = false;
  bool handed_over_ = false;
};

}  // namespace tw::agent_io
