// A depth limit on nlohmann's SAX reader: the tree is built by nlohmann's own DOM builder,
// and the walk stops at the first container past the limit.
#include <nlohmann/json.hpp>

#include "base/json/json.h"
#include "base/json/limited.h"

namespace tw::json {

namespace {

template <class Json>
class DepthLimitedBuilder {
 public:
  DepthLimitedBuilder(Json& root, size_t max_depth, bool allow_exceptions = false)
      : dom_(root, allow_exceptions), max_depth_(max_depth) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(typename Json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(typename Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(typename Json::number_float_t v, const typename Json::string_t& s) { return dom_.number_float(v, s); }
  bool string(typename Json::string_t& v) { return dom_.string(v); }
  bool binary(typename Json::binary_t& v) { return dom_.binary(v); }
  bool key(typename Json::string_t& v) { return dom_.key(v); }
  bool start_object(size_t n) { return enter() && dom_.start_object(n); }
  bool start_array(size_t n) { return enter() && dom_.start_array(n); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool end_array() {
    --depth_;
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
  size_t depth_at() const { return depth_; }
  const std::string& error() const { return error_; }

 private:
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
};

}  // namespace

nlohmann::json parse_bounded(std::string_view text, size_t max_depth) {
  using Json = nlohmann::json;
  Json root;
  DepthLimitedBuilder<Json> builder(root, max_depth);
  bool ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json,
                            /*strict=*/true, /*ignore_comments=*/false);
  if (builder.too_deep()) throw Error("recursion limit exceeded", Pos{});
  if (!ok || !builder.error().empty()) {
    throw Error(builder.error().empty() ? "unreadable JSON" : builder.error(), Pos{});
  }
  return root;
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
