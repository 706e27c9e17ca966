// Result<T>: a value, or the text of the error that prevented it.
//
// Every operation that can fail across a module boundary returns one of these;
// nothing throws across modules. Error texts read "step: detail" where a step
// name helps the reader of a log line.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace metacached {

// The error half of a Result, kept apart so that `return Error{"..."};` reads well.
struct Error {
  std::string text;
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : state(std::in_place_index<1>, std::move(error.text)) {}  // NOLINT

  bool ok() const { return state.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Precondition: ok().
  T& value() & { return std::get<0>(state); }
  const T& value() const& { return std::get<0>(state); }
  T&& value() && { return std::get<0>(std::move(state)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // Precondition: !ok().
  const std::string& error() const { return std::get<1>(state); }

 private:
  std::variant<T, std::string> state;
};

// Result of an operation that yields nothing but success or an error.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : text(std::move(error.text)), failed(true) {}  // NOLINT

  bool ok() const { return !failed; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return text; }

 private:
  std::string text;
  bool failed = false;
};

using Status = Result<void>;

}  // namespace metacached
