#include "base/core/json_box.h"

#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

namespace tw::json {

static_assert(sizeof(nlohmann::json) <= Box::kSize,
              "json::Box's storage is smaller than nlohmann::json");
static_assert(alignof(nlohmann::json) <= Box::kAlign,
              "json::Box's storage is less aligned than nlohmann::json");
static_assert(sizeof(Box) == Box::kSize && alignof(Box) == Box::kAlign);
static_assert(std::is_same_v<std::initializer_list<nlohmann::detail::json_ref<nlohmann::json>>,
                             nlohmann::json::initializer_list_t>);
static_assert(std::is_nothrow_move_constructible_v<nlohmann::json> &&
              std::is_nothrow_move_assignable_v<nlohmann::json>);

Box::Box() noexcept {
  ::new (storage_) nlohmann::json();
}
Box::Box(const nlohmann::json& value) {
  ::new (storage_) nlohmann::json(value);
}
Box::Box(nlohmann::json&& value) noexcept {
  ::new (storage_) nlohmann::json(std::move(value));
}
Box::Box(std::initializer_list<nlohmann::detail::json_ref<nlohmann::json>> init) {
  ::new (storage_) nlohmann::json(init);
}
Box::Box(const Box& other) {
  ::new (storage_) nlohmann::json(other.get());
}
Box::Box(Box&& other) noexcept {
  ::new (storage_) nlohmann::json(std::move(other.get()));
}
Box& Box::operator=(const Box& other) {
  get() = other.get();
  return *this;
}
Box& Box::operator=(Box&& other) noexcept {
  get() = std::move(other.get());
  return *this;
}
Box::~Box() {
  std::destroy_at(&get());
}

bool operator==(const Box& a, const Box& b) {
  return a.get() == b.get();
}

}  // namespace tw::json
