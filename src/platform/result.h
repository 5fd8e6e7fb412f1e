#pragma once

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/error.h"

namespace morvane::platform {

// A value or the failure that kept it from being made: by default the
// platform's Error, for a step of our own its typed failure. Result<void> is
// the form for steps that make nothing: success, or the failure. Every
// function that can fail returns one of these; dropping it unread is a
// compile warning. T and E must differ.
//
// The one exception is running a tool (`run` in tools/run.h and the
// ToolRunner services): a RunResult is the tool's answer, its exit status and
// output, whatever the status. Only the caller knows what a status means
// (zipinfo's 1 is a warning, osascript's refusal is a status 1 with a
// particular line), so the caller turns it into its own Result; a tool that
// could not be started answers status -1 with the reason as its output.
//
// Results chain in one statement: `map` makes another value from the value,
// `mapError` another failure from the failure, `andThen` runs the next step
// that can fail; each passes the other side through unchanged.
//
// Asking a failure for its value, or a success for its failure, is a mistake
// of the caller's: a debug build stops there.
template <typename T, typename E = Error>
class [[nodiscard]] Result;

template <typename T, typename E>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(E failure) : state_(std::in_place_index<1>, std::move(failure)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }
  const T& value() const {
    assert(ok() && "value() of a failed Result");
    return std::get<0>(state_);
  }
  T& value() {
    assert(ok() && "value() of a failed Result");
    return std::get<0>(state_);
  }
  const E& error() const {
    assert(!ok() && "error() of a successful Result");
    return std::get<1>(state_);
  }
  // The value, or none where the reason for the failure is of no use.
  std::optional<T> asOptional() const {
    if (ok()) return value();
    return std::nullopt;
  }

  // f(value) -> U.
  template <typename F>
  auto map(F&& f) const -> Result<std::invoke_result_t<F, const T&>, E> {
    if (ok()) return std::forward<F>(f)(value());
    return error();
  }
  // f(failure) -> F2.
  template <typename F>
  auto mapError(F&& f) const -> Result<T, std::invoke_result_t<F, const E&>> {
    if (ok()) return value();
    return std::forward<F>(f)(error());
  }
  // f(value) -> Result<U, E>.
  template <typename F>
  auto andThen(F&& f) const -> std::invoke_result_t<F, const T&> {
    if (ok()) return std::forward<F>(f)(value());
    return error();
  }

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
  const E& error() const {
    assert(!ok() && "error() of a successful Result");
    return *failure_;
  }

  // f(failure) -> F2.
  template <typename F>
  auto mapError(F&& f) const -> Result<void, std::invoke_result_t<F, const E&>> {
    if (ok()) return {};
    return std::forward<F>(f)(error());
  }
  // f() -> Result<U, E>.
  template <typename F>
  auto andThen(F&& f) const -> std::invoke_result_t<F> {
    if (ok()) return std::forward<F>(f)();
    return error();
  }

 private:
  std::optional<E> failure_;
};

}  // namespace morvane::platform
