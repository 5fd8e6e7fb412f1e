#pragma once

#include <optional>
#include <utility>
#include <variant>

#include "platform/error.h"

namespace morvane::platform {

// A value or the failure that kept it from being made: by default the
// platform's Error, for a step of our own its typed failure. Result<void> is
// the form for steps that make nothing: success, or the failure. Every
// function that can fail returns one of these; dropping it unread is a
// compile warning. T and E must differ.
template <typename T, typename E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(E failure) : state_(std::in_place_index<1>, std::move(failure)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }
  const T& value() const { return std::get<0>(state_); }
  T& value() { return std::get<0>(state_); }
  const E& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, E> state_;
};

template <typename E>
class [[nodiscard]] Result<void, E> {
 public:
  // Success.
  Result() = default;
  Result(E failure) : failure_(std::move(failure)) {}

  bool ok() const { return !failure_.has_value(); }
  explicit operator bool() const { return ok(); }
  const E& error() const { return *failure_; }

 private:
  std::optional<E> failure_;
};

}  // namespace morvane::platform
