// The application handle: the runtime, the event sink, the window and the managed state
// every command body reaches.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <typeindex>

#include "base/core/asio_fwd.h"
#include "base/core/events.h"
#include "dispatch/window.h"

namespace tw::dispatch {

namespace asio = boost::asio;

// The dispatcher's strand; dispatch/runtime.h defines it with the Asio types a unit that
// posts or hands out blocking work needs, so this header stays free of Asio.
class MainStrand;

// What every command body reaches: the runtime, the event sink, managed state.
// Lives as long as the process; *events and *window must outlive it.
class App {
 public:
  App(asio::io_context& io, EventSink& events);
  // Ends the blocking pool first: its jobs reach the managed state, which goes after it.
  ~App();

  asio::io_context& io() { return io_; }
  // The dispatcher's strand: synchronous command bodies run here one at a time.
  MainStrand& main();
  // Blocking work (files, git, scans) goes here, never onto the main strand.
  asio::thread_pool& blocking();
  EventSink& events() { return events_; }

  void set_window(WindowControl* window) { window_ = window; }
  WindowControl* window() { return window_; }

  // Managed state, looked up by type. Registering a type twice keeps the first.
  template <class T>
  void manage(std::shared_ptr<T> state) {
    std::lock_guard lock(state_mu_);
    states_.try_emplace(std::type_index(typeid(T)), std::move(state));
  }
  template <class T>
  std::shared_ptr<T> try_state() {
    std::lock_guard lock(state_mu_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  struct Runtime;
  asio::io_context& io_;
  std::unique_ptr<Runtime> runtime_;
  EventSink& events_;
  WindowControl* window_ = nullptr;
  std::mutex state_mu_;
  std::map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace tw::dispatch
