// Failures as values.
//
// An Error carries the message of what went wrong and a chain of context texts added on
// the way up, outermost first: the top of the process prints
//   Error: <outermost context>: ... : <innermost context>: <message>
// Expected<T, E> is a std::expected<T, E> whose type is [[nodiscard]]: discarding the value
// of any call that returns one is a compile-time warning (an error in this project's build).
// Result<T> is Expected<T, Error>. A call whose outcome is deliberately ignored says so with a
// (void) cast and a comment.
#pragma once

#include <concepts>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace pelm {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  // The innermost text: what went wrong.
  const std::string& message() const { return message_; }
  // Context texts, outermost first.
  const std::vector<std::string>& contexts() const { return contexts_; }

  // Wraps the error in one more (outer) context.
  Error& context(std::string text) & {
    contexts_.insert(contexts_.begin(), std::move(text));
    return *this;
  }
  Error&& context(std::string text) && {
    contexts_.insert(contexts_.begin(), std::move(text));
    return std::move(*this);
  }

  // "<context>: <context>: <message>", outermost first.
  std::string display() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
  std::vector<std::string> contexts_;
};

// A std::expected<T, E> that must not be discarded. It converts to and from
// std::expected<T, E> and constructs from everything std::expected does (a value, an
// std::unexpected<E>, in-place arguments).
template <class T, class E>
class [[nodiscard]] Expected;

// The outcome of a call that can fail with an Error.
template <class T = void>
using Result = Expected<T, Error>;

namespace detail {
template <class T, class U>
concept ValueComparable = !std::is_void_v<T> && requires(const T& t, const U& u) {
  { t == u } -> std::convertible_to<bool>;
};
}  // namespace detail

template <class T, class E>
class [[nodiscard]] Expected : public std::expected<T, E> {
  using Base = std::expected<T, E>;

 public:
  using Base::Base;
  // Provided, not defaulted: `return {};` then only sets the flag, where an implicit default
  // constructor would first zero the whole object (the room for an Error), on every success.
  constexpr Expected() : Base() {}
  Expected(const Base& other) : Base(other) {}
  Expected(Base&& other) : Base(std::move(other)) {}

  // Equal when both hold equal values or equal errors. (std::expected's own comparison with
  // a value would take a whole Expected as that value.)
  friend bool operator==(const Expected& a, const Expected& b) {
    return static_cast<const Base&>(a) == static_cast<const Base&>(b);
  }
  // Equal to a plain value when it holds an equal value. `Self` is deduced, not converted to:
  // with a parameter of type Expected, any T (convertible to an Expected) would match while the
  // constraint itself compares a T, which recurses for types that argument-dependent lookup
  // brings here (an iterator over callables returning an Expected).
  template <class Self, class U>
    requires(std::same_as<Self, Expected> && !std::is_base_of_v<Base, U> &&
             detail::ValueComparable<T, U>)
  friend bool operator==(const Self& a, const U& value) {
    return a.has_value() && *a == value;
  }
};

// An unexpected Error with the given message, ready to return from a Result function.
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

}  // namespace pelm

#define PELM_CONCAT_INNER(a, b) a##b
#define PELM_CONCAT(a, b) PELM_CONCAT_INNER(a, b)

// PELM_TRY(expr): evaluates a Result<void>-like expression and returns its error from
// the enclosing function. PELM_TRY_CTX adds a context text first.
#define PELM_TRY(expr)                                        \
  do {                                                        \
    auto&& pelm_try_result_ = (expr);                         \
    if (!pelm_try_result_)                                    \
      return std::unexpected(std::move(pelm_try_result_).error()); \
  } while (0)

#define PELM_TRY_CTX(expr, ctx)                                                  \
  do {                                                                           \
    auto&& pelm_try_result_ = (expr);                                            \
    if (!pelm_try_result_)                                                       \
      return std::unexpected(std::move(pelm_try_result_).error().context(ctx));  \
  } while (0)

// PELM_ASSIGN(lhs, expr): `lhs = std::move(*expr)` or return the error.
#define PELM_ASSIGN(lhs, expr) PELM_ASSIGN_IMPL(PELM_CONCAT(pelm_assign_, __LINE__), lhs, expr)
#define PELM_ASSIGN_IMPL(tmp, lhs, expr)                       \
  auto tmp = (expr);                                           \
  if (!tmp) return std::unexpected(std::move(tmp).error());    \
  lhs = std::move(*tmp)
