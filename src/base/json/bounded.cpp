// A depth limit on nlohmann's SAX reader: the tree is built by nlohmann's own DOM builder,
// and the walk stops at the first container past the limit.
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "base/json/json.h"
#include "base/json/repeated_key.h"
#include "base/json/limited.h"

namespace tw::json {

namespace {

template <class Json>
class DepthLimitedBuilder {
 public:
  DepthLimitedBuilder(Json& root, size_t max_depth, bool allow_exceptions = false,
                      std::optional<RepeatedKey>* repeated = nullptr)
      : dom_(root, allow_exceptions), max_depth_(max_depth), repeated_(repeated) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(typename Json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(typename Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(typename Json::number_float_t v, const typename Json::string_t& s) { return dom_.number_float(v, s); }
  bool string(typename Json::string_t& v) { return dom_.string(v); }
  bool binary(typename Json::binary_t& v) { return dom_.binary(v); }
  bool key(typename Json::string_t& v) {
    if (repeated_) watch_key(v);
    return dom_.key(v);
  }
  bool start_object(size_t n) {
    if (!enter()) return false;
    if (repeated_) open_container(true);
    return dom_.start_object(n);
  }
  bool start_array(size_t n) {
    if (!enter()) return false;
    if (repeated_) open_container(false);
    return dom_.start_array(n);
  }
  bool end_object() {
    --depth_;
    if (repeated_) open_.pop_back();
    return dom_.end_object();
  }
  bool end_array() {
    --depth_;
    if (repeated_) open_.pop_back();
    return dom_.end_array();
  }
  // The concrete type travels on, so that what the DOM builder throws is nlohmann's own
  // parse_error and not a copy of its base.
  template <class Exception>
  bool parse_error(size_t pos, const std::string& token, const Exception& e) {
    error_ = e.what();
    return dom_.parse_error(pos, token, e);
  }

  bool too_deep() const { return too_deep_; }
  const std::string& error() const { return error_; }

 private:
  // One open container while repeats are watched: an object's keys so far, and the key
  // it stands under in its parent (empty under an array or at the root).
  struct Open {
    bool object = false;
    std::string under;
    std::string current;
    std::unordered_set<std::string> keys;
  };

  void open_container(bool object) {
    Open o;
    o.object = object;
    if (!open_.empty() && open_.back().object) o.under = open_.back().current;
    open_.push_back(std::move(o));
  }

  void watch_key(const std::string& k) {
    Open& top = open_.back();
    top.current = k;
    if (top.keys.insert(k).second || repeated_->has_value()) return;
    RepeatedKey r{k, {}};
    for (size_t i = 1; i < open_.size(); ++i) {
      if (open_[i - 1].object) r.path.push_back(open_[i].under);
    }
    *repeated_ = std::move(r);
  }

  bool enter() {
    if (++depth_ > max_depth_) {
      too_deep_ = true;
      return false;
    }
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  size_t max_depth_;
  size_t depth_ = 0;
  bool too_deep_ = false;
  std::string error_;
  std::optional<RepeatedKey>* repeated_;
  std::vector<Open> open_;
};

}  // namespace

nlohmann::json parse_bounded(std::string_view text, size_t max_depth, std::optional<RepeatedKey>* repeated) {
  using Json = nlohmann::json;
  Json root;
  if (repeated) repeated->reset();
  DepthLimitedBuilder<Json> builder(root, max_depth, false, repeated);
  bool ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json,
                            /*strict=*/true, /*ignore_comments=*/false);
  if (builder.too_deep()) throw Error("recursion limit exceeded", Pos{});
  if (!ok || !builder.error().empty()) {
    throw Error(builder.error().empty() ? "unreadable JSON" : builder.error(), Pos{});
  }
  return root;
}

nlohmann::json parse_bounded(std::string_view text, size_t max_depth) {
  return parse_bounded(text, max_depth, nullptr);
}

template <class J>
J parse_limited(std::string_view text, bool allow_exceptions) {
  J root;
  // With exceptions allowed, nlohmann's own DOM builder throws its own parse_error.
  DepthLimitedBuilder<J> builder(root, kOutsideDepth, allow_exceptions);
  const bool ok = J::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json,
                               /*strict=*/true, /*ignore_comments=*/false);
  if (ok && !builder.too_deep()) return root;
  if (!allow_exceptions) return J(J::value_t::discarded);
  if (builder.too_deep()) {
    throw J::parse_error::create(101, 0, "syntax error while parsing value - recursion limit exceeded", nullptr);
  }
  throw J::parse_error::create(101, 0, "syntax error while parsing value - " + builder.error(), nullptr);
}

template nlohmann::json parse_limited<nlohmann::json>(std::string_view, bool);
template nlohmann::ordered_json parse_limited<nlohmann::ordered_json>(std::string_view, bool);

}  // namespace tw::json
