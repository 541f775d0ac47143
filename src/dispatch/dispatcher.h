// The dispatcher: the readers rooms register for the commands of the table, and the one
// path a call takes from the shell to its body and back to its answer.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/core/asio_fwd.h"
#include "dispatch/app.h"
#include "dispatch/args.h"
#include "dispatch/command_table.h"
#include "dispatch/reply.h"

namespace tw::dispatch {

namespace asio = boost::asio;
using Json = nlohmann::json;

// A reader takes what it needs from Args and returns the body to run; the body runs only
// after every parameter was read, so argument errors never reach the in-flight registry.
using SyncBody = std::function<Reply()>;

// An asynchronous body: a coroutine answering a Reply, or (as most bodies are written) a
// Json, which is taken as its Reply. The unit that writes the coroutine includes Asio.
class AsyncBody {
  // Awaitable<Reply>, named through F so that the adapting coroutine below is checked
  // where a body is written, with Asio and the JSON library complete there.
  template <class F>
  struct ReplyOf {
    using type = Awaitable<Reply>;
  };

 public:
  AsyncBody() = default;
  AsyncBody(std::nullptr_t) {}  // NOLINT
  template <class F>
  requires std::is_same_v<std::invoke_result_t<F&>, Awaitable<Reply>> AsyncBody(F f)
      : fn_(std::move(f)) {}  // NOLINT
  template <class F>
  requires std::is_same_v<std::invoke_result_t<F&>, Awaitable<Json>> AsyncBody(F f)  // NOLINT
      : fn_([f = std::move(f)]() mutable -> typename ReplyOf<F>::type {
          auto value = co_await f();
          co_return Reply(std::move(value));
        }) {}

  Awaitable<Reply> operator()() const;
  explicit operator bool() const { return bool(fn_); }

 private:
  std::function<Awaitable<Reply>()> fn_;
};
using SyncReader = std::function<SyncBody(Args&)>;
using AsyncReader = std::function<AsyncBody(Args&)>;

class Dispatcher {
 public:
  explicit Dispatcher(App& app);

  // Registers the reader of a command of the table. Registering an unknown name or the
  // wrong mode is a programming error and throws std::logic_error at start-up.
  void on_sync(std::string_view name, SyncReader reader);
  void on_async(std::string_view name, AsyncReader reader);
  // A command of the synchronous kind whose body touches files, processes or the network:
  // its arguments are read on the main strand as for on_sync, but its body runs on the
  // blocking pool, so a slow disk, a FIFO or a large tree never holds up other commands.
  // The body must not count on the main strand for exclusion.
  void on_blocking(std::string_view name, SyncReader reader);
  // A command of the synchronous kind whose body only reads the store, through its readers,
  // and touches nothing that needs the main strand: delivered in a lane it runs on an io
  // thread beside the main strand, so it never waits behind another page's write and its
  // disk sync, and still after the calls its own page sent before it.
  void on_read(std::string_view name, SyncReader reader);
  // A read whose body may send its answer in parts as it writes it (ReplyStream). It never
  // runs on the thread that delivered it, which is the page's own connection: the parts
  // could not leave before the body had written the last of them.
  void on_streamed_read(std::string_view name, SyncReader reader);
  bool runs_beside(std::string_view name) const;
  bool streams(std::string_view name) const;
  bool has_handler(std::string_view name) const;
  // Names of the table without a reader yet (they answer "not available in this build").
  std::vector<std::string_view> unavailable() const;

  // Must run on app.main(). Returns false, leaving the call unanswered, for an unknown name.
  bool invoke_dispatch(CommandCall call);

  // Posts to the main strand and answers unknown names with the shell's "not found" text.
  void deliver(CommandCall call);

 private:
  void run_sync(const CommandInfo& info, CommandCall call);
  static void run_body(App& app, const CommandInfo& info, const SyncBody& body, CommandCall call);
  void run_async(const CommandInfo& info, CommandCall call);
  static void answer(App& app, CommandCall call, Reply result);

  App& app_;
  // One slot a row of kCommandTable, by its index.
  std::vector<SyncReader> sync_;
  std::vector<bool> pooled_;
  std::vector<bool> beside_;
  std::vector<bool> streamed_;
  std::vector<AsyncReader> async_;
};

}  // namespace tw::dispatch
