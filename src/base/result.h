// Errors are values: an operation that can fail returns Error (empty on success) or Result<T>.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace tervano {

// The text of a failure, printed as "%v" where a log line names it.
struct Failure {
  std::string msg;
  const std::string& String() const { return msg; }
  bool operator==(const Failure&) const = default;
};

// Empty on success.
using Error = std::optional<Failure>;

inline Error makeError(std::string msg) { return Failure{std::move(msg)}; }

// Either a value or the failure that prevented it.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(Failure f) : v_(std::move(f)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  const Failure& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Failure> v_;
};

}  // namespace tervano
