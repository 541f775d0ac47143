// The command dispatcher and what every command body reaches: the application handle
// (runtime, event sink, managed state), the argument reader and the in-flight registry.
// The shell delivers calls here; rooms register their commands' readers here.
#pragma once

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <vector>

#include "base/core/events.h"

namespace tw::dispatch {

namespace asio = boost::asio;
using Json = nlohmann::json;

// ---- command table ----

enum class Mode { kSync, kAsync };

struct CommandInfo {
  std::string_view name;
  Mode mode;
  bool registers;  // keeps an in-flight entry while its body runs
  int subsystem;   // owner of the body (1 = app shell, 2 = store, ...)
};

inline constexpr size_t kCommandCount = 310;
extern const std::array<CommandInfo, kCommandCount> kCommandTable;

// Exact, case-sensitive match; names outside 8..31 bytes are unknown without comparing.
const CommandInfo* find_command(std::string_view name);

// ---- in-flight registry ----

struct InflightEntry {
  std::string_view name;  // points into the static command table
  uint64_t entered_ms;
};

// Milliseconds since the watchdog's base instant, 0 before it is set.
uint64_t monotonic_ms();
void set_monotonic_base();

void command_inflight_enter(std::string_view name);
// Removes the newest entry, whichever command added it.
void command_inflight_leave();
std::optional<InflightEntry> inflight_last();
std::vector<InflightEntry> inflight_snapshot();
// Marks the registry broken, as when a thread unwound while holding its lock: from then on
// enter and leave change nothing. Exposed so the behaviour can be tested.
void inflight_mark_broken_for_test();
void inflight_reset_for_test();

class InflightGuard {
 public:
  explicit InflightGuard(std::string_view name) { command_inflight_enter(name); }
  ~InflightGuard() { command_inflight_leave(); }
  InflightGuard(const InflightGuard&) = delete;
  InflightGuard& operator=(const InflightGuard&) = delete;
};

// ---- the application handle ----

// Child web views laid over the window (the in-app browser tabs), each found by its label.
// Every operation answers an error text, or nothing when it was carried out; scripts run
// in the page later, apart from the caller's thread.
class ChildWebViews {
 public:
  virtual ~ChildWebViews() = default;
  virtual bool exists(const std::string& label) = 0;
  // Makes a view labelled `label` at (x, y), width by height logical pixels of the window,
  // loading `url`, which the caller has checked. A label already in use is an error.
  virtual std::optional<std::string> create(const std::string& label, const std::string& url, double x, double y,
                                            double width, double height) = 0;
  virtual std::optional<std::string> eval(const std::string& label, const std::string& script) = 0;
  virtual std::optional<std::string> navigate(const std::string& label, const std::string& url) = 0;
  // The page's current address; nothing when there is no such view.
  virtual std::optional<std::string> url(const std::string& label) = 0;
  virtual std::optional<std::string> set_position(const std::string& label, double x, double y) = 0;
  // 0 by 0 hides the view.
  virtual std::optional<std::string> set_size(const std::string& label, double width, double height) = 0;
  virtual std::optional<std::string> open_devtools(const std::string& label) = 0;
  virtual std::optional<std::string> close(const std::string& label) = 0;
};

// Window requests the shell can carry out; a headless shell answers them with no-ops.
class WindowControl {
 public:
  virtual ~WindowControl() = default;
  virtual bool has_main_window() const = 0;
  virtual void raise_main_window() = 0;  // unminimize, show, focus; failures ignored
  virtual void minimize() {}
  virtual void toggle_maximize() {}
  virtual void close() {}
  virtual void start_dragging() {}
  virtual void request_attention(bool on) { (void)on; }
  // Whether the system clipboard offers a list of files (text/uri-list).
  virtual bool clipboard_has_files() { return false; }
  // The clipboard's file-list texts: "text/uri-list" and GNOME's "x-special/gnome-copied-files"
  // (a "copy" or "cut" line, then URIs), each absent when not offered. Nothing when this
  // window has no clipboard or its owner does not answer.
  struct ClipboardFileTexts {
    std::optional<std::string> uri_list;
    std::optional<std::string> gnome_copied;
  };
  virtual std::optional<ClipboardFileTexts> clipboard_file_texts() { return std::nullopt; }
  // Offers a file list in both forms (empty texts clear the clipboard). False when it cannot.
  virtual bool set_clipboard_file_texts(std::string uri_list, std::string gnome_copied) {
    (void)uri_list;
    (void)gnome_copied;
    return false;
  }

  struct DialogRequest {
    bool save = false;
    bool directory = false;
    bool multiple = false;
    std::string title;
    std::string default_path;
  };
  // Shows a native file dialog; `done` receives the chosen paths (empty when cancelled),
  // on any thread. False when this window cannot show one (the page then asks itself).
  virtual bool pick_paths(const DialogRequest& request,
                          std::function<void(std::vector<std::string>)> done) {
    (void)request;
    (void)done;
    return false;
  }
  // The window's child web views; none in headless mode.
  virtual ChildWebViews* child_web_views() { return nullptr; }
};

// What every command body reaches: the runtime, the event sink, managed state.
// Lives as long as the process; *events and *window must outlive it.
class App {
 public:
  App(asio::io_context& io, EventSink& events);
  // Ends the blocking pool first: its jobs reach the managed state, which goes after it.
  ~App();

  asio::io_context& io() { return io_; }
  // The dispatcher's strand: synchronous command bodies run here one at a time.
  asio::strand<asio::io_context::executor_type>& main() { return main_; }
  // Blocking work (files, git, scans) goes here, never onto the main strand.
  asio::thread_pool& blocking() { return blocking_; }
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
  asio::io_context& io_;
  asio::strand<asio::io_context::executor_type> main_;
  asio::thread_pool blocking_{4};
  EventSink& events_;
  WindowControl* window_ = nullptr;
  std::mutex state_mu_;
  std::map<std::type_index, std::shared_ptr<void>> states_;
};

// ---- answers ----

// What a call is answered with: a JSON value, or JSON text already written by one of the
// ordered writers (store records, history entries, ordered_json built field by field).
// Text goes to the window byte for byte: parsing it into a Json would sort its keys and
// cost a second serialisation of answers that can be many megabytes.
class Reply {
 public:
  Reply() = default;
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, Reply> &&
             !std::is_same_v<std::remove_cvref_t<T>, nlohmann::ordered_json> &&
             std::is_constructible_v<Json, T &&>)
  Reply(T&& value) : value_(std::forward<T>(value)) {}  // NOLINT: implicit by design
  Reply(const nlohmann::ordered_json& value);          // NOLINT: serialised in its order

  // `text` must hold exactly one JSON value; it is not checked.
  static Reply json_text(std::string text);
  // A JSON array of the items, each written as it would be answered alone.
  static Reply json_array(const std::vector<Reply>& items);

  // The answer of a body that sent its whole text through a ReplyStream.
  static Reply streamed();

  bool is_text() const { return text_.has_value(); }
  bool is_streamed() const { return streamed_; }
  size_t text_size() const { return text_ ? text_->size() : 0; }
  // The answer as the wire carries it.
  std::string dump() &&;
  std::string dump() const&;
  // The answer as a value, for in-process callers (parses text; its key order is lost).
  Json value() const;
  explicit operator Json() const { return value(); }

 private:
  Json value_;
  std::optional<std::string> text_;
  bool streamed_ = false;
};

// Lets a body hand a large answer's text to the page while it is still writing the rest,
// so the page reads the first rows while the later ones are being written. Parts are the
// answer's JSON text in order; only callers that deliver answers over the wire offer it.
class ReplyStream {
 public:
  virtual ~ReplyStream() = default;
  // Sends the next piece of the answer's text.
  virtual void part(std::string text) = 0;
  virtual bool started() const = 0;
  // The reply for the body to return once `rest` is the last of the text: the whole text
  // as one answer when nothing was sent yet, else `rest` as the last part.
  Reply finish(std::string rest);
};

// Writes `value` as the wire carries JSON (invalid UTF-8 replaced, not thrown on).
std::string dump_json(const Json& value);
std::string dump_json(const nlohmann::ordered_json& value);

// ---- calls and argument reading ----

// One call of the front end. `reply` must be called exactly once.
struct CommandCall {
  std::string name;
  Json args;                        // normally an object; ignored when has_bytes
  std::optional<std::string> bytes;  // set when the call sent a raw byte body
  std::function<void(bool ok, Reply value)> reply;
  // Set by callers that can take an answer in parts; a body that used it answers with
  // Reply::streamed(), or with an error that ends the part-sent answer as a failure.
  std::function<std::shared_ptr<ReplyStream>()> open_stream;
};

// Raised by Args when a parameter cannot be obtained; its text is the call's rejection.
class ArgError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads a command's parameters by the argument convention: camel-case keys matched
// exactly, optional values absent or null, extra keys ignored. Text holding a NUL is
// refused everywhere (paths and ids become file names, where a NUL cuts them short). The first failure throws
// ArgError naming the command and the key; nothing after it is read.
class Args {
 public:
  Args(App& app, const CommandCall& call) : app_(app), call_(call) {}

  App& app() { return app_; }
  std::string_view command() const { return call_.name; }
  // The raw byte body of a call that sent one (for the few commands that take bytes).
  const std::optional<std::string>& bytes() const { return call_.bytes; }
  // Where the body may send a large answer in parts; null when the caller takes it whole.
  std::shared_ptr<ReplyStream> stream() const { return call_.open_stream ? call_.open_stream() : nullptr; }

  std::string text(std::string_view key);
  bool flag(std::string_view key);
  int64_t integer(std::string_view key);
  uint32_t u32(std::string_view key);
  double number(std::string_view key);
  std::optional<std::string> opt_text(std::string_view key);
  std::optional<int64_t> opt_integer(std::string_view key);
  std::optional<bool> opt_flag(std::string_view key);
  std::vector<std::string> text_list(std::string_view key);
  std::vector<uint8_t> byte_list(std::string_view key);
  // A JSON value taken as it is, for records whose owner reads them strictly itself.
  Json value(std::string_view key);
  std::optional<Json> opt_value(std::string_view key);

  // Managed state by type; `param` names it in the error when it is not registered.
  template <class T>
  T& state(std::string_view param) {
    auto s = app_.try_state<T>();
    if (!s) throw state_not_managed(param);
    held_.push_back(s);
    return *s;
  }
  template <class T>
  std::shared_ptr<T> state_ptr(std::string_view param) {
    auto s = app_.try_state<T>();
    if (!s) throw state_not_managed(param);
    return s;
  }

 private:
  const Json* present(std::string_view key);  // null when absent or JSON null
  const Json& required(std::string_view key);
  ArgError invalid(std::string_view key, std::string_view description) const;
  // `v` itself, or ArgError when any text in it holds a NUL.
  const Json& checked(std::string_view key, const Json& v) const;
  ArgError state_not_managed(std::string_view param) const;

  App& app_;
  const CommandCall& call_;
  std::vector<std::shared_ptr<void>> held_;
};

// serde-style description of a JSON value's type, as used in argument errors:
// `string "x"`, `integer `5``, `floating point `1.5``, `boolean `true``, `null`, `map`, `sequence`.
std::string describe_json(const Json& value);

// A reader takes what it needs from Args and returns the body to run; the body runs only
// after every parameter was read, so argument errors never reach the in-flight registry.
using SyncBody = std::function<Reply()>;

// An asynchronous body: a coroutine answering a Reply, or (as most bodies are written) a
// Json, which is taken as its Reply.
class AsyncBody {
 public:
  AsyncBody() = default;
  AsyncBody(std::nullptr_t) {}  // NOLINT
  template <class F>
    requires std::is_same_v<std::invoke_result_t<F&>, asio::awaitable<Reply>>
  AsyncBody(F f) : fn_(std::move(f)) {}  // NOLINT
  template <class F>
    requires std::is_same_v<std::invoke_result_t<F&>, asio::awaitable<Json>>
  AsyncBody(F f)  // NOLINT
      : fn_([f = std::move(f)]() mutable -> asio::awaitable<Reply> {
          Json value = co_await f();
          co_return Reply(std::move(value));
        }) {}

  asio::awaitable<Reply> operator()() const { return fn_(); }
  explicit operator bool() const { return bool(fn_); }

 private:
  std::function<asio::awaitable<Reply>()> fn_;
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
  bool has_handler(std::string_view name) const;
  // Names of the table without a reader yet (they answer "not available in this build").
  std::vector<std::string_view> unavailable() const;

  // Must run on app.main(). Returns false, leaving the call unanswered, for an unknown name.
  bool invoke_dispatch(CommandCall call);

  // Posts to the main strand and answers unknown names with the shell's "not found" text.
  void deliver(CommandCall call);

 private:
  void run_sync(const CommandInfo& info, CommandCall call);
  void run_async(const CommandInfo& info, CommandCall call);
  void answer(CommandCall call, Reply result);

  App& app_;
  std::array<SyncReader, kCommandCount> sync_;
  std::array<AsyncReader, kCommandCount> async_;
};

}  // namespace tw::dispatch
