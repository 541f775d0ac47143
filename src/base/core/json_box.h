// One JSON value held in place, for records and answers whose headers most units include:
// a member of this type needs only nlohmann's forward declarations, so a unit that passes
// such records along without reading their JSON does not compile the whole library. A
// unit that reads or builds the value includes <nlohmann/json.hpp> itself.
#pragma once

#include <initializer_list>
#include <new>
#include <type_traits>
#include <utility>

#include <nlohmann/json_fwd.hpp>

// The element of nlohmann::json::initializer_list_t, which only the complete type names.
NLOHMANN_JSON_NAMESPACE_BEGIN
namespace detail {
template <typename>
class json_ref;
}  // namespace detail
NLOHMANN_JSON_NAMESPACE_END

namespace tw::json {

class Box {
 public:
  Box() noexcept;                        // null
  Box(const nlohmann::json& value);      // NOLINT: a value converts to its box
  Box(nlohmann::json&& value) noexcept;  // NOLINT: as above
  // Braces build the value as they build a Json: {{"key", 1}} is an object, {1, 2} an array.
  Box(std::initializer_list<nlohmann::detail::json_ref<nlohmann::json>> init);  // NOLINT: as above
  // From anything a Json is built from (nullptr, numbers, text), as a Json member takes
  // it; the unit that does so includes the whole library. A Json or a Box itself never
  // comes here, so copying one needs no complete type.
  template <class T>
  requires(!std::is_same_v<std::remove_cvref_t<T>, Box> &&
           !std::is_same_v<std::remove_cvref_t<T>, nlohmann::json> &&
           std::is_constructible_v<nlohmann::json, T&&>) Box(T&& value)
      : Box(nlohmann::json(std::forward<T>(value))) {}  // NOLINT: as above
  Box(const Box& other);
  Box(Box&& other) noexcept;
  Box& operator=(const Box& other);
  Box& operator=(Box&& other) noexcept;
  ~Box();

  nlohmann::json& get() noexcept {
    return *std::launder(reinterpret_cast<nlohmann::json*>(storage_));
  }
  const nlohmann::json& get() const noexcept {
    return *std::launder(reinterpret_cast<const nlohmann::json*>(storage_));
  }
  nlohmann::json& operator*() noexcept { return get(); }
  const nlohmann::json& operator*() const noexcept { return get(); }
  nlohmann::json* operator->() noexcept { return &get(); }
  const nlohmann::json* operator->() const noexcept { return &get(); }

  friend bool operator==(const Box& a, const Box& b);

  // The size and alignment of nlohmann::json here; json_box.cpp checks them against the
  // complete type.
  static constexpr unsigned kSize = 16;
  static constexpr unsigned kAlign = 8;

 private:
  alignas(kAlign) unsigned char storage_[kSize];
};

}  // namespace tw::json
