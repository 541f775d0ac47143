// One call of the front end and the reading of its arguments by the argument convention.
// An Args borrows its call and App; both must outlive it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/core/json_box.h"
#include "dispatch/app.h"
#include "dispatch/reply.h"

namespace tw::dispatch {

using Json = nlohmann::json;

// One call of the front end. `reply` must be called exactly once.
struct CommandCall {
  std::string name;
  json::Box args;                    // normally an object; ignored when has_bytes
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
  uint16_t u16(std::string_view key);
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

}  // namespace tw::dispatch
