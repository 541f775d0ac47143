#include "dispatch/app.h"
#include "dispatch/args.h"
#include "dispatch/command_table.h"
#include "dispatch/dispatcher.h"
#include "dispatch/inflight.h"
#include "dispatch/reply.h"
#include "dispatch/runtime.h"

#include <malloc.h>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <limits>
#include <stdexcept>

#include "base/core/core.h"
#include "dispatch/inflight_hook.h"
#include "dispatch/lanes.h"

namespace tw::dispatch {

// ---- command table lookup ----

namespace {

constexpr size_t kMinName = kMinCommandName;
constexpr size_t kMaxName = kMaxCommandName;

struct Buckets {
  // [begin, end) of the table rows whose names have each length.
  std::array<std::pair<size_t, size_t>, kMaxName + 1> range{};
  Buckets() {
    for (size_t i = 0; i < kCommandTable.size(); ++i) {
      auto len = kCommandTable[i].name.size();
      auto& r = range[len];
      if (r.first == r.second) r = {i, i + 1};
      else r.second = i + 1;
    }
  }
};

const Buckets& buckets() {
  static const Buckets b;
  return b;
}

size_t index_of(const CommandInfo& info) { return &info - kCommandTable.data(); }

}  // namespace

const CommandInfo* find_command(std::string_view name) {
  if (name.size() < kMinName || name.size() > kMaxName) return nullptr;
  auto [begin, end] = buckets().range[name.size()];
  for (size_t i = begin; i < end; ++i) {
    if (std::memcmp(kCommandTable[i].name.data(), name.data(), name.size()) == 0) {
      return &kCommandTable[i];
    }
  }
  return nullptr;
}

// ---- in-flight registry ----

namespace {

using Clock = std::chrono::steady_clock;
std::atomic<int64_t> g_base_ns{0};
std::atomic<bool> g_base_set{false};
std::atomic<void (*)()> g_armed_hook{nullptr};

struct Registry {
  std::mutex mu;
  bool broken = false;
  std::vector<InflightEntry> entries;
};
Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

void set_monotonic_base() {
  if (g_base_set.exchange(true)) return;
  g_base_ns = Clock::now().time_since_epoch().count();
}

uint64_t monotonic_ms() {
  if (!g_base_set) return 0;
  auto now = Clock::now().time_since_epoch().count();
  return static_cast<uint64_t>((now - g_base_ns.load()) / 1'000'000);
}

void command_inflight_enter(std::string_view name) {
  auto& r = registry();
  bool first = false;
  {
    std::lock_guard lock(r.mu);
    if (r.broken) return;
    r.entries.push_back({name, monotonic_ms()});
    first = r.entries.size() == 1;
  }
  if (first) {
    if (auto hook = g_armed_hook.load()) hook();
  }
}

void set_inflight_armed_hook(void (*hook)()) { g_armed_hook = hook; }

size_t inflight_count() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  return r.broken ? 0 : r.entries.size();
}

void command_inflight_leave() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  if (r.broken) return;
  if (!r.entries.empty()) r.entries.pop_back();
}

std::optional<InflightEntry> inflight_last() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  if (r.broken || r.entries.empty()) return std::nullopt;
  return r.entries.back();
}

std::vector<InflightEntry> inflight_snapshot() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  return r.entries;
}

void inflight_mark_broken_for_test() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.broken = true;
}

void inflight_reset_for_test() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.broken = false;
  r.entries.clear();
}

// ---- application handle ----

struct App::Runtime {
  explicit Runtime(asio::io_context& io) : main(io.get_executor()) {}
  MainStrand main;
  asio::thread_pool blocking{4};
};

App::App(asio::io_context& io, EventSink& events)
    : io_(io), runtime_(std::make_unique<Runtime>(io)), events_(events) {}

App::~App() {
  runtime_->blocking.stop();
  runtime_->blocking.join();
}

MainStrand& App::main() {
  return runtime_->main;
}
asio::thread_pool& App::blocking() {
  return runtime_->blocking;
}

// ---- argument reading ----

std::string describe_json(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: return "string " + v.dump();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::null: return "null";
    case Json::value_t::object: return "map";
    case Json::value_t::array: return "sequence";
    default: return "bytes";
  }
}

namespace {
std::string type_mismatch(const Json& v, std::string_view expected) {
  return "invalid type: " + describe_json(v) + ", expected " + std::string(expected);
}
std::string value_mismatch(const Json& v, std::string_view expected) {
  return "invalid value: " + describe_json(v) + ", expected " + std::string(expected);
}
}  // namespace

namespace {

// A NUL cuts a path short for the system while our checks and the store see all of it, so
// no text argument may carry one, however deep in a record it sits (keys included).
bool has_nul(const Json& v) {
  std::vector<const Json*> todo{&v};
  while (!todo.empty()) {
    const Json* j = todo.back();
    todo.pop_back();
    if (j->is_string()) {
      if (j->get_ref<const std::string&>().find('\0') != std::string::npos) return true;
    } else if (j->is_object()) {
      for (auto it = j->begin(); it != j->end(); ++it) {
        if (it.key().find('\0') != std::string::npos) return true;
        todo.push_back(&it.value());
      }
    } else if (j->is_array()) {
      for (const auto& e : *j) todo.push_back(&e);
    }
  }
  return false;
}

constexpr std::string_view kNulRefused = "invalid value: a string with a NUL character, expected text without NUL";

}  // namespace

const Json& Args::checked(std::string_view key, const Json& v) const {
  if (has_nul(v)) throw invalid(key, kNulRefused);
  return v;
}

ArgError Args::invalid(std::string_view key, std::string_view description) const {
  return ArgError("invalid args `" + std::string(key) + "` for command `" + call_.name +
                  "`: " + std::string(description));
}

ArgError Args::state_not_managed(std::string_view param) const {
  return ArgError("state not managed for field `" + std::string(param) + "` on command `" +
                  call_.name + "`");
}

const Json* Args::present(std::string_view key) {
  if (call_.bytes) {
    throw invalid(key, "command " + call_.name + " has an argument with key " +
                           std::string(key) + " but the call sent a bytes payload");
  }
  if (!call_.args->is_object()) return nullptr;
  auto it = call_.args->find(key);
  if (it == call_.args->end() || it->is_null()) return nullptr;
  return &*it;
}

const Json& Args::required(std::string_view key) {
  if (call_.bytes) present(key);  // throws the bytes-payload text
  if (call_.args->is_object()) {
    auto it = call_.args->find(key);
    if (it != call_.args->end()) return *it;
  }
  throw invalid(key, "command " + call_.name + " missing required key " + std::string(key));
}

namespace {

int64_t to_i64(const Json& v, std::string* err) {
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      *err = value_mismatch(v, "i64");
      return 0;
    }
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  *err = type_mismatch(v, "i64");
  return 0;
}

}  // namespace

std::string Args::text(std::string_view key) {
  const Json& v = required(key);
  if (!v.is_string()) throw invalid(key, type_mismatch(v, "a string"));
  return checked(key, v).get<std::string>();
}

bool Args::flag(std::string_view key) {
  const Json& v = required(key);
  if (!v.is_boolean()) throw invalid(key, type_mismatch(v, "a boolean"));
  return v.get<bool>();
}

int64_t Args::integer(std::string_view key) {
  const Json& v = required(key);
  std::string err;
  auto n = to_i64(v, &err);
  if (!err.empty()) throw invalid(key, err);
  return n;
}

namespace {
// Reads a whole number in [0, max]; JSON built in code may hold non-negative values as
// signed integers, so the sign, not the storage type, decides.
std::optional<uint64_t> to_unsigned(const Json& v, uint64_t max, std::string_view expected,
                                    std::string* err) {
  if (v.is_number_unsigned() || v.is_number_integer()) {
    bool negative = v.is_number_integer() && !v.is_number_unsigned() && v.get<int64_t>() < 0;
    if (!negative && v.get<uint64_t>() <= max) return v.get<uint64_t>();
    *err = value_mismatch(v, expected);
    return std::nullopt;
  }
  *err = type_mismatch(v, expected);
  return std::nullopt;
}
}  // namespace

uint32_t Args::u32(std::string_view key) {
  const Json& v = required(key);
  std::string err;
  auto n = to_unsigned(v, std::numeric_limits<uint32_t>::max(), "u32", &err);
  if (!n) throw invalid(key, err);
  return static_cast<uint32_t>(*n);
}

uint16_t Args::u16(std::string_view key) {
  const Json& v = required(key);
  std::string err;
  auto n = to_unsigned(v, std::numeric_limits<uint16_t>::max(), "u16", &err);
  if (!n) throw invalid(key, err);
  return static_cast<uint16_t>(*n);
}

double Args::number(std::string_view key) {
  const Json& v = required(key);
  if (!v.is_number()) throw invalid(key, type_mismatch(v, "f64"));
  return v.get<double>();
}

std::optional<std::string> Args::opt_text(std::string_view key) {
  const Json* v = present(key);
  if (!v) return std::nullopt;
  if (!v->is_string()) throw invalid(key, type_mismatch(*v, "a string"));
  return checked(key, *v).get<std::string>();
}

std::optional<int64_t> Args::opt_integer(std::string_view key) {
  const Json* v = present(key);
  if (!v) return std::nullopt;
  std::string err;
  auto n = to_i64(*v, &err);
  if (!err.empty()) throw invalid(key, err);
  return n;
}

std::optional<bool> Args::opt_flag(std::string_view key) {
  const Json* v = present(key);
  if (!v) return std::nullopt;
  if (!v->is_boolean()) throw invalid(key, type_mismatch(*v, "a boolean"));
  return v->get<bool>();
}

std::vector<std::string> Args::text_list(std::string_view key) {
  const Json& v = required(key);
  if (!v.is_array()) throw invalid(key, type_mismatch(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    if (!e.is_string()) throw invalid(key, type_mismatch(e, "a string"));
    out.push_back(checked(key, e).get<std::string>());
  }
  return out;
}

std::vector<uint8_t> Args::byte_list(std::string_view key) {
  const Json& v = required(key);
  if (!v.is_array()) throw invalid(key, type_mismatch(v, "a sequence"));
  std::vector<uint8_t> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    std::string err;
    auto n = to_unsigned(e, 255, "u8", &err);
    if (!n) throw invalid(key, err);
    out.push_back(static_cast<uint8_t>(*n));
  }
  return out;
}

Json Args::value(std::string_view key) { return checked(key, required(key)); }

std::optional<Json> Args::opt_value(std::string_view key) {
  const Json* v = present(key);
  if (!v) return std::nullopt;
  return checked(key, *v);
}

// ---- answers ----

std::string dump_json(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }
std::string dump_json(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Reply::Reply(const nlohmann::ordered_json& value) : text_(dump_json(value)) {}

Reply Reply::json_text(std::string text) {
  Reply r;
  r.text_ = std::move(text);
  return r;
}

Reply Reply::streamed() {
  Reply r;
  r.streamed_ = true;
  return r;
}

Reply ReplyStream::finish(std::string rest) {
  if (!started()) return Reply::json_text(std::move(rest));
  part(std::move(rest));
  return Reply::streamed();
}

Reply Reply::json_array(const std::vector<Reply>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += items[i].dump();
  }
  out += ']';
  return json_text(std::move(out));
}

std::string Reply::dump() && {
  if (text_) return std::move(*text_);
  return dump_json(*value_);
}
std::string Reply::dump() const& {
  return text_ ? *text_ : dump_json(*value_);
}

Json Reply::value() const {
  return text_ ? Json::parse(*text_) : *value_;
}
Reply::operator Json() const {
  return value();
}

// ---- dispatcher ----

Awaitable<Reply> AsyncBody::operator()() const {
  return fn_();
}

Dispatcher::Dispatcher(App& app)
    : app_(app),
      sync_(kCommandTable.size()),
      pooled_(kCommandTable.size(), false),
      beside_(kCommandTable.size(), false),
      streamed_(kCommandTable.size(), false),
      async_(kCommandTable.size()) {}

namespace {
const CommandInfo& table_row(std::string_view name, Mode mode) {
  const CommandInfo* info = find_command(name);
  if (!info) throw std::logic_error("no such command in the table: " + std::string(name));
  if (info->mode != mode) throw std::logic_error("wrong mode for command " + std::string(name));
  return *info;
}
}  // namespace

void Dispatcher::on_sync(std::string_view name, SyncReader reader) {
  sync_[index_of(table_row(name, Mode::kSync))] = std::move(reader);
}

void Dispatcher::on_blocking(std::string_view name, SyncReader reader) {
  auto i = index_of(table_row(name, Mode::kSync));
  sync_[i] = std::move(reader);
  pooled_[i] = true;
}

void Dispatcher::on_read(std::string_view name, SyncReader reader) {
  auto i = index_of(table_row(name, Mode::kSync));
  sync_[i] = std::move(reader);
  beside_[i] = true;
}

void Dispatcher::on_streamed_read(std::string_view name, SyncReader reader) {
  on_read(name, std::move(reader));
  streamed_[index_of(table_row(name, Mode::kSync))] = true;
}

bool Dispatcher::runs_beside(std::string_view name) const {
  const CommandInfo* info = find_command(name);
  return info && beside_[index_of(*info)];
}

bool Dispatcher::streams(std::string_view name) const {
  const CommandInfo* info = find_command(name);
  return info && streamed_[index_of(*info)];
}

void Dispatcher::on_async(std::string_view name, AsyncReader reader) {
  async_[index_of(table_row(name, Mode::kAsync))] = std::move(reader);
}

bool Dispatcher::has_handler(std::string_view name) const {
  const CommandInfo* info = find_command(name);
  if (!info) return false;
  auto i = index_of(*info);
  return info->mode == Mode::kSync ? bool(sync_[i]) : bool(async_[i]);
}

std::vector<std::string_view> Dispatcher::unavailable() const {
  std::vector<std::string_view> out;
  for (const auto& info : kCommandTable) {
    if (!has_handler(info.name)) out.push_back(info.name);
  }
  return out;
}

namespace {

// Answers this large leave the threads that built them holding freed memory in their
// malloc arenas, which glibc keeps; handing it back is worth a trim once the body is gone.
constexpr size_t kTrimAfterBytes = 4u << 20;
std::atomic<bool> g_trim_pending{false};

// malloc_trim walks every arena and can take milliseconds on a large heap, so it runs on
// the blocking pool, at most one at a time.
void release_freed_memory(App& app) {
  if (g_trim_pending.exchange(true)) return;
  asio::post(app.blocking(), [] {
    g_trim_pending = false;
    malloc_trim(0);
  });
}

std::string not_available(std::string_view name) {
  return "command " + std::string(name) + " is not available in this build";
}
}  // namespace

bool Dispatcher::invoke_dispatch(CommandCall call) {
  const CommandInfo* info = find_command(call.name);
  if (!info) return false;
  if (!has_handler(info->name)) {
    call.reply(false, not_available(info->name));
    return true;
  }
  if (info->mode == Mode::kSync) run_sync(*info, std::move(call));
  else run_async(*info, std::move(call));
  return true;
}

namespace {
// The error names the unknown command, but not a megabyte of it back to the sender.
std::string shown_command_name(const std::string& name) {
  constexpr std::size_t kShown = 64;
  if (name.size() <= kShown) return name;
  std::size_t cut = kShown;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;  // whole UTF-8 characters
  return name.substr(0, cut) + "…";
}
}  // namespace

void Dispatcher::deliver(CommandCall call) {
  asio::post(app_.main(), [this, call = std::move(call)]() mutable {
    auto reply = call.reply;
    std::string name = call.name;
    if (!invoke_dispatch(std::move(call))) reply(false, "command " + shown_command_name(name) + " not found");
  });
}

// ---- lanes ----

struct CallLane {
  std::mutex mu;
  std::deque<CommandCall> waiting;
  bool turn_posted = false;  // a turn of this lane is queued on the main strand
};

std::shared_ptr<CallLane> make_call_lane() { return std::make_shared<CallLane>(); }

namespace {

void take_turn(Dispatcher& d, App& app, std::shared_ptr<CallLane> lane);

// The lane's next turn, under its lock: a read runs beside the main strand, anything else
// goes to the back of the strand's queue. A turn ends before the next is posted, so the
// lane's calls still start in the order they were delivered.
void post_turn(Dispatcher& d, App& app, std::shared_ptr<CallLane> lane) {
  if (d.runs_beside(lane->waiting.front().name)) {
    asio::post(app.io(), [&d, &app, lane = std::move(lane)]() mutable { take_turn(d, app, std::move(lane)); });
  } else {
    asio::post(app.main(), [&d, &app, lane = std::move(lane)]() mutable { take_turn(d, app, std::move(lane)); });
  }
}

// One call of the lane, then the lane's next turn if more wait.
void take_turn(Dispatcher& d, App& app, std::shared_ptr<CallLane> lane) {
  CommandCall call;
  {
    std::lock_guard lock(lane->mu);
    call = std::move(lane->waiting.front());
    lane->waiting.pop_front();
  }
  auto reply = call.reply;
  std::string name = call.name;
  try {
    if (!d.invoke_dispatch(std::move(call))) reply(false, "command " + shown_command_name(name) + " not found");
  } catch (const std::exception& e) {
    log_line("[dispatch]", "call " + shown_command_name(name) + " failed to start: " + e.what());
  }
  std::lock_guard lock(lane->mu);
  if (lane->waiting.empty()) {
    lane->turn_posted = false;
    return;
  }
  post_turn(d, app, std::move(lane));
}

}  // namespace

void deliver_in_lane(Dispatcher& dispatcher, App& app, const std::shared_ptr<CallLane>& lane, CommandCall call) {
  {
    std::lock_guard lock(lane->mu);
    lane->waiting.push_back(std::move(call));
    if (lane->turn_posted) return;
    lane->turn_posted = true;
    const std::string& name = lane->waiting.front().name;
    if (!dispatcher.runs_beside(name) || dispatcher.streams(name)) {
      post_turn(dispatcher, app, lane);
      return;
    }
  }
  // A read with nothing before it in its lane runs at once on the thread that delivered it:
  // handing it to another thread costs a wake-up, which on a busy machine is most of its time.
  take_turn(dispatcher, app, lane);
}

void Dispatcher::run_sync(const CommandInfo& info, CommandCall call) {
  SyncBody body;
  try {
    Args args(app_, call);
    body = sync_[index_of(info)](args);
  } catch (const std::exception& e) {
    call.reply(false, e.what());
    return;
  }
  if (pooled_[index_of(info)]) {
    // The job reaches only the App and the static table: the pool outlives the dispatcher.
    asio::post(app_.blocking(), [app = &app_, &info, body = std::move(body), call = std::move(call)]() mutable {
      run_body(*app, info, body, std::move(call));
    });
    return;
  }
  run_body(app_, info, body, std::move(call));
}

void Dispatcher::run_body(App& app, const CommandInfo& info, const SyncBody& body, CommandCall call) {
  Reply result;
  try {
    std::optional<InflightGuard> guard;
    if (info.registers) guard.emplace(info.name);
    result = body();
  } catch (const std::exception& e) {
    call.reply(false, e.what());
    return;
  }
  answer(app, std::move(call), std::move(result));
}

void Dispatcher::answer(App& app, CommandCall call, Reply result) {
  // Only text has a size to look at without writing it out; the answers that reach many
  // megabytes (histories, long task lists) are all text.
  const bool large = result.text_size() >= kTrimAfterBytes || result.is_streamed();
  call.reply(true, std::move(result));
  if (large) release_freed_memory(app);
}

void Dispatcher::run_async(const CommandInfo& info, CommandCall call) {
  const AsyncReader& reader = async_[index_of(info)];
  asio::co_spawn(
      app_.io(),
      [this, &info, &reader, call = std::move(call)]() mutable -> asio::awaitable<void> {
        AsyncBody body;
        try {
          Args args(app_, call);
          body = reader(args);
        } catch (const std::exception& e) {
          call.reply(false, e.what());
          co_return;
        }
        std::optional<std::string> error;
        Reply result;
        try {
          std::optional<InflightGuard> guard;
          if (info.registers) guard.emplace(info.name);
          result = co_await body();
        } catch (const std::exception& e) {
          error = e.what();
        }
        if (error) call.reply(false, *error);
        else answer(app_, std::move(call), std::move(result));
      },
      asio::detached);
}

}  // namespace tw::dispatch
