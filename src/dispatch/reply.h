// What a command is answered with: a JSON value or JSON text written in order, sent whole
// or in parts, and the one writer of JSON as the wire carries it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/core/json_box.h"

namespace tw::dispatch {

using Json = nlohmann::json;

// What a call is answered with: a JSON value, or JSON text already written by one of the
// ordered writers (store records, history entries, ordered_json built field by field).
// Text goes to the window byte for byte: parsing it into a Json would sort its keys and
// cost a second serialisation of answers that can be many megabytes.
class Reply {
 public:
  Reply() = default;
  // From anything a Json is built from; the unit that answers so includes the whole library.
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
  explicit operator Json() const;

 private:
  json::Box value_;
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

}  // namespace tw::dispatch
