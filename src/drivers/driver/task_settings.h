// A family's own settings on a task row, for the rooms that write task settings without
// knowing the family: the family's setting commands (run in the settings room's shared
// sequence, which it hands over as SettingSteps) and which of its settings a launch, and so
// a TUI session, started with. Each family fills one; set-up registers them by CliKind, and
// they answer without a live driver.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/core/asio_fwd.h"
#include "dispatch/app.h"
#include "dispatch/args.h"
#include "dispatch/dispatcher.h"
#include "dispatch/reply.h"
#include "store/connection.h"
#include "store/enums.h"
#include "store/group_members.h"
#include "store/new_task_config.h"
#include "store/tasks.h"

namespace tw::driver {

// A write of one task's settings under the store lock, given the row it had; answers the
// row written. It may refuse by throwing: nothing is then written.
using SettingWrite = std::function<store::Task(store::Conn&, const store::Task& before)>;

// A setting written and then carried to the task's live session by the driver of `family`.
struct LiveSetting {
  store::CliKind family = store::CliKind::kClaude;
  SettingWrite write;
  // The task column of a setting carried each time it is given, changed or not; empty:
  // only a change counts.
  std::string given;
  // A change to the launch settings ends a TUI session (after the live session heard).
  bool compare_launch = false;
};

// The settings room's shared sequence, handed to the families' setting commands.
struct SettingSteps {
  // Registers a synchronous setter: `read` takes the arguments and answers the write. Under
  // one hold of the store lock the old row is read (when `compared`), the write made and the
  // task's settings remembered as the new-task default; then a TUI session whose launch
  // settings changed ends (compared only), and paired devices are told.
  std::function<void(dispatch::Dispatcher& d, std::string_view name, bool compared,
                     std::function<std::function<store::Task(store::Conn&)>(dispatch::Args&, int64_t task_id)> read)>
      setter;
  // Read with the arguments, it answers the runner of a live setting: the old row, the write
  // and the remembered default under one hold of the store lock, the change handed to the
  // family's driver, a changed launch compared (when asked), paired devices told; the reply
  // is the row written.
  // The setting is taken by reference (a named object of the caller: g++ 12 destroys class
  // temporaries of a co_await expression twice) and copied before the first suspension.
  using LiveRunner =
      std::function<Awaitable<dispatch::Reply>(int64_t task_id, const LiveSetting& setting)>;
  std::function<LiveRunner(dispatch::Args&)> live;
  // Tells paired devices the task's new summary; throws what the push throws, nothing
  // without a paired-device subsystem.
  std::function<void(dispatch::App& app, int64_t task_id)> push_task_updated;
};

// The reader of a setter of a family's model with its provider pair (arguments "model",
// "providerId", "providerModel"), written by `write(conn, task_id, model, provider id, provider model)`.
template <class Write>
std::function<std::function<store::Task(store::Conn&)>(dispatch::Args&, int64_t)> model_with_provider(Write write) {
  return [write](dispatch::Args& a, int64_t id) -> std::function<store::Task(store::Conn&)> {
    auto model = a.opt_text("model");
    auto pid = a.opt_text("providerId");
    auto pmodel = a.opt_text("providerModel");
    return [=](store::Conn& c) { return write(c, id, model, pid, pmodel); };
  };
}

class FamilySettings {
 public:
  virtual ~FamilySettings() = default;
  // Registers the family's own setting commands. Default: none.
  virtual void register_commands(dispatch::Dispatcher& d, const SettingSteps& steps) const;
  // Whether two rows of the family differ in a setting its launch started with. Default:
  // none does (the family carries every change to its live session).
  virtual bool launch_settings_differ(const store::Task& a, const store::Task& b) const;

  // ---- A paired device's view of the family's settings, under the device's own keys.
  // The family's settings in a task's summary. Default: none.
  virtual void device_task_fields(const store::Task& t, nlohmann::json& out) const;
  // The family's new-task defaults. Default: none.
  virtual void device_new_task_defaults(const store::NewTaskConfig& n, nlohmann::json& out) const;
  // The family's keys of a device's new-task settings laid over the defaults; a key that
  // does not read leaves its default. Default: none.
  virtual void lay_device_new_task(const nlohmann::json& settings, store::NewTaskConfig& n) const;
  // The family's keys of a device's patch written to the task, inside the caller's
  // transaction, and then remembered as the new-task default. Default: none.
  virtual void apply_device_patch(store::Conn& c, int64_t task_id, const nlohmann::json& patch) const;

  // ---- A group chat member's settings (free texts its page offers as the family's own
  // choices) as its hidden task's settings.
  // Default: the columns every family shares (permission, model, effort, provider).
  virtual void member_config(const store::GroupMember& m, store::NewTaskConfig& c) const;
  // The family's own columns of `c` written to the member's task. Default: none.
  virtual void apply_member_config(store::Conn& conn, int64_t task_id, const store::NewTaskConfig& c) const;

  // ---- Settings a device's patch carries to the task's live session each time the patch
  // names them, changed or not (their task columns). Default: none.
  virtual std::vector<std::string> device_given_settings(const nlohmann::json& patch) const;

  // ---- A task made with a provider pair: the family's own columns for the pair, written
  // inside the caller's transaction (`task` becomes the row written). Default: none.
  virtual void new_task_provider(store::Conn& c, store::Task& task, const std::string& provider_id,
                                 const std::string& provider_model) const;

  // ---- What a group chat member's turn reads of the family's columns.
  using ProviderColumns = std::pair<const std::optional<std::string>*, const std::optional<std::string>*>;
  // The family's own provider pairs of the row (id, model). Default: none.
  virtual std::vector<ProviderColumns> provider_columns(const store::Task& t) const;
  // Whether one of the family's session columns of the row holds a session. Default: no.
  virtual bool holds_session(const store::Task& t) const;
  // After the task's session ids were cleared: clears a session column of the family's that
  // the store's clearing keeps. Default: nothing.
  virtual void clear_kept_session(store::Conn& c, int64_t task_id) const;

  // ---- A chat bot's task.
  // The family's own permission settings opened up, so that no prompt waits in a chat.
  // Default: none.
  virtual void open_for_chat(store::NewTaskConfig& c) const;
  // The session column a chat reads to tell a started task from a draft. Default: the one
  // of the stream-JSON family chat tasks start with.
  virtual const std::optional<std::string>& chat_session_id(const store::Task& t) const;
};

// The readings a device's settings share: a key's value, a wire enum (a name, or the
// one-key object {"name": null}), a text (a non-text reads as none), and a context window
// the column can hold.
const nlohmann::json* json_member(const nlohmann::json& object, std::string_view key);
bool json_has(const nlohmann::json& object, std::string_view key);
template <size_t N>
bool json_touches(const nlohmann::json& object, const std::string_view (&keys)[N]) {
  for (auto k : keys) {
    if (json_has(object, k)) return true;
  }
  return false;
}
// The name a wire enum is given by: the text, or the one key of {"name": null}; none for
// anything else. It points into `*v`.
std::optional<std::string_view> wire_enum_name(const nlohmann::json* v);
template <class E>
std::optional<E> read_enum(const nlohmann::json* v) {
  if (auto name = wire_enum_name(v)) return store::enum_from_wire<E>(*name);
  return std::nullopt;
}
template <class E>
std::optional<E> read_enum_key(const nlohmann::json& object, std::string_view key) {
  return read_enum<E>(json_member(object, key));
}
// The key's text; `fallback` when the key is absent; none when it is not a text.
std::optional<std::string> read_text_key_or(const nlohmann::json& object, std::string_view key,
                                            const std::optional<std::string>& fallback);
// A non-negative integer the column can hold; anything else reads as none.
std::optional<uint64_t> read_context_window(const nlohmann::json* v);
// Replaces `field` when the key reads; leaves it otherwise.
template <class E>
void lay_enum(const nlohmann::json& o, std::string_view key, E& field) {
  if (auto v = read_enum_key<E>(o, key)) field = *v;
}
template <class E>
void lay_enum(const nlohmann::json& o, std::string_view key, std::optional<E>& field) {
  if (auto v = read_enum_key<E>(o, key)) field = *v;
}
void lay_text(const nlohmann::json& o, std::string_view key, std::optional<std::string>& field);
// An optional text or wire enum as the device reads it (null when none).
nlohmann::json opt_json(const std::optional<std::string>& v);
// An optional wire enum's name, for opt_json.
template <class E>
std::optional<std::string> opt_wire(const std::optional<E>& v) {
  return v ? std::optional<std::string>(store::to_wire(*v)) : std::nullopt;
}
// Remembers the task's settings as the new-task default; a failure never fails the change.
void remember_quietly(store::Conn& c, int64_t task_id);

// The readings of a group chat member's free texts: an empty text is none; an enum's text
// replaces `out` only when it is one of the enum's wire names; a choice is one of `values`.
std::optional<std::string> member_text(const std::string& s);
template <class E>
void parse_member_text(const std::string& text, E& out) {
  if (auto v = store::enum_from_wire<E>(text)) out = *v;
}
bool member_choice(const std::string& s, std::initializer_list<std::string_view> values);

// Whether the two rows differ in one of the given columns.
template <class... M>
bool any_differs(const store::Task& a, const store::Task& b, M... members) {
  return ((a.*members != b.*members) || ...);
}

// Filled once at set-up, before the first command; then only read.
class FamilySettingsRegistry {
 public:
  void add(store::CliKind family, std::shared_ptr<const FamilySettings> settings);
  // The family's settings; null when none was registered.
  const FamilySettings* find(store::CliKind family) const;
  // Each family's settings, in family order.
  std::vector<const FamilySettings*> each() const;

 private:
  std::map<store::CliKind, std::shared_ptr<const FamilySettings>> settings_;
};

// The app's registry, made and managed on first use (set-up only).
FamilySettingsRegistry& family_settings(dispatch::App& app);
// The settings of `family` from the app's registry; null without one.
const FamilySettings* find_family_settings(dispatch::App& app, store::CliKind family);
// Each family's settings from the app's registry, in family order; none without one.
std::vector<const FamilySettings*> each_family_settings(dispatch::App& app);

// ---- argument readers of setting commands (errors in the dispatcher's argument-error form)
dispatch::ArgError arg_error(dispatch::Args& a, std::string_view key, std::string_view text);

// The text of an enum argument; ArgError "invalid type" when it is not a text. With
// `optional`, none when the argument is absent or null.
std::optional<std::string> enum_arg_text(dispatch::Args& a, std::string_view key, bool optional);

template <class E>
E enum_of_arg_text(dispatch::Args& a, std::string_view key, const std::string& text) {
  auto e = store::enum_from_wire<E>(text);
  if (!e) {
    try {
      (void)store::enum_from_str<E>(text);
    } catch (const std::exception& err) {
      throw arg_error(a, key, err.what());
    }
    throw arg_error(a, key, "unknown variant");
  }
  return *e;
}

template <class E>
E enum_arg(dispatch::Args& a, std::string_view key) {
  return enum_of_arg_text<E>(a, key, *enum_arg_text(a, key, false));
}

template <class E>
std::optional<E> opt_enum_arg(dispatch::Args& a, std::string_view key) {
  auto text = enum_arg_text(a, key, true);
  if (!text) return std::nullopt;
  return enum_of_arg_text<E>(a, key, *text);
}

// A non-negative whole number; absent or null gives none.
std::optional<int64_t> opt_u64_arg(dispatch::Args& a, std::string_view key);

}  // namespace tw::driver
