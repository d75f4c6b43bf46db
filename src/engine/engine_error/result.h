// Result<T>: a value or exactly one EngineError. Engine code throws nothing; every fallible call
// returns one of these and callers either handle the error or pass it on with QS_TRY / QS_CHECK.
//
// Thread safety: a Result is a plain value; distinct Results may be used from distinct threads.
#pragma once

#include <cassert>
#include <utility>
#include <variant>

#include "engine_error/engine_error.h"

namespace qs::engine_error {

template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(EngineError error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const EngineError& error() const { assert(!ok()); return std::get<1>(v_); }
  EngineError take_error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, EngineError> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(EngineError error) : error_(std::move(error)), failed_(true) {}  // NOLINT

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  void value() const { assert(ok()); }
  const EngineError& error() const { assert(failed_); return error_; }
  EngineError take_error() && { assert(failed_); return std::move(error_); }

 private:
  EngineError error_ = EngineError::message("");
  bool failed_ = false;
};

inline Result<void> success() { return {}; }

}  // namespace qs::engine_error

// Evaluates a Result-returning expression; on failure returns its error from the enclosing
// function, otherwise yields the value. (GNU statement expression: g++ and clang both take it.)
#define QS_TRY(expr)                                            \
  ({                                                            \
    auto qs_try_result_ = (expr);                               \
    if (!qs_try_result_.ok()) return std::move(qs_try_result_).take_error(); \
    std::move(qs_try_result_).value();                          \
  })

// As QS_TRY for Result<void>.
#define QS_CHECK(expr)                                          \
  do {                                                          \
    auto qs_check_result_ = (expr);                             \
    if (!qs_check_result_.ok()) return std::move(qs_check_result_).take_error(); \
  } while (false)
