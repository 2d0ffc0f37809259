/*
 * Provides a value-or-error type and its error wrapper under `common`, taking the library's own
 * when it has them. Otherwise expected<T, E> keeps a variant whose index 0 is the value and index
 * 1 the error, and expected<void, E> keeps an optional error whose absence means success. A
 * failure is built as unexpected<E>, as fail() does, and converts implicitly into an expected with
 * a compatible error type. value() throws bad_expected_access on an error, while operator* and
 * error() check nothing.
 */
#pragma once

// `common::expected` and `common::unexpected`: the standard types where the
// library has them. clang 14 cannot compile libstdc++'s <expected> (its
// concepts support is one revision short), so the clang builds (fuzzing,
// clang-tidy) get this small stand-in with the parts of the interface the code
// base uses, in a namespace of its own rather than in std.

#include <version>
#if defined(__cpp_lib_expected)
#include <expected>

namespace common {
using std::bad_expected_access;
using std::expected;
using std::unexpect;
using std::unexpect_t;
using std::unexpected;
}  // namespace common

#else

#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

// NOLINTBEGIN: a stand-in for a standard header, kept close to its interface.
namespace common::expected_stand_in {
// The stand-in is written as the standard header is, in the standard's names.
using namespace std;  // NOLINT(google-build-using-namespace)

template <class E>
class unexpected {
 public:
  // The constraints keep a copied unexpected and the in_place tag away from this wrapping
  // constructor, so those go to the copy constructor and the tagged overload below.
  template <class Err = E>
  requires(!is_same_v<remove_cvref_t<Err>, unexpected> && !is_same_v<remove_cvref_t<Err>, in_place_t> &&
           is_constructible_v<E, Err>) constexpr explicit unexpected(Err&& e)
      : value_(std::forward<Err>(e)) {}
  template <class... Args>
  constexpr explicit unexpected(in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}

  constexpr const E& error() const& noexcept { return value_; }
  constexpr E& error() & noexcept { return value_; }
  constexpr E&& error() && noexcept { return std::move(value_); }

  friend constexpr bool operator==(const unexpected& a, const unexpected& b) { return a.value_ == b.value_; }

 private:
  E value_;
};

// Lets `unexpected(err)` take its type from the argument, as with_context does with a moved Error.
template <class E>
unexpected(E) -> unexpected<E>;

// The explicit default constructor keeps a bare `{}` from converting into the tag, so braces are
// never taken as a request to build an error.
struct unexpect_t {
  explicit unexpect_t() = default;
};
inline constexpr unexpect_t unexpect{};

template <class E>
class bad_expected_access : public exception {
 public:
  explicit bad_expected_access(E e) : e_(std::move(e)) {}
  const char* what() const noexcept override { return "bad expected access"; }
  const E& error() const& noexcept { return e_; }

 private:
  E e_;
};

template <class T, class E>
class expected {
 public:
  using value_type = T;
  using error_type = E;
  using unexpected_type = unexpected<E>;
  template <class U>
  using rebind = expected<U, E>;

  constexpr expected() requires is_default_constructible_v<T> : v_(in_place_index<0>) {}
  // Builds the value from anything T can be made from, such as `return temp;` yielding a
  // Result<TempFile>; the constraints leave expected itself and both tags to their own
  // constructors.
  template <class U = T>
  requires(!is_same_v<remove_cvref_t<U>, expected> && !is_same_v<remove_cvref_t<U>, in_place_t> &&
           !is_same_v<remove_cvref_t<U>, unexpect_t> && is_constructible_v<T, U>) constexpr expected(U&& v)
      : v_(in_place_index<0>, std::forward<U>(v)) {}
  // Converts a failure, such as what fail() returns, into this type by building E from the wrapped
  // error, so one failure value can be returned from functions of any value type.
  template <class G>
  constexpr expected(const unexpected<G>& u) : v_(in_place_index<1>, u.error()) {}
  template <class G>
  constexpr expected(unexpected<G>&& u) : v_(in_place_index<1>, std::move(u).error()) {}
  template <class... Args>
  constexpr explicit expected(in_place_t, Args&&... args) : v_(in_place_index<0>, std::forward<Args>(args)...) {}
  template <class... Args>
  constexpr explicit expected(unexpect_t, Args&&... args) : v_(in_place_index<1>, std::forward<Args>(args)...) {}

  constexpr bool has_value() const noexcept { return v_.index() == 0; }
  constexpr explicit operator bool() const noexcept { return has_value(); }

  // Unchecked: the caller must have seen has_value() true, since on an error get_if gives a null
  // pointer that is then dereferenced.
  constexpr T& operator*() & noexcept { return *get_if<0>(&v_); }
  constexpr const T& operator*() const& noexcept { return *get_if<0>(&v_); }
  constexpr T&& operator*() && noexcept { return std::move(*get_if<0>(&v_)); }
  constexpr T* operator->() noexcept { return get_if<0>(&v_); }
  constexpr const T* operator->() const noexcept { return get_if<0>(&v_); }

  constexpr T& value() & {
    // Throws with a copy of the error, so this expected still holds its error after the throw.
    if (!has_value()) throw bad_expected_access<E>(error());
    return **this;
  }
  constexpr const T& value() const& {
    if (!has_value()) throw bad_expected_access<E>(error());
    return **this;
  }
  constexpr T&& value() && {
    if (!has_value()) throw bad_expected_access<E>(error());
    return std::move(**this);
  }

  constexpr E& error() & noexcept { return *get_if<1>(&v_); }
  constexpr const E& error() const& noexcept { return *get_if<1>(&v_); }
  constexpr E&& error() && noexcept { return std::move(*get_if<1>(&v_)); }

  template <class U>
  constexpr T value_or(U&& u) const& {
    // Returns a copy of the value, or the fallback converted to T; a Result<int> holding an error
    // gives 0 for value_or(0).
    return has_value() ? **this : static_cast<T>(std::forward<U>(u));
  }
  template <class U>
  constexpr T value_or(U&& u) && {
    return has_value() ? std::move(**this) : static_cast<T>(std::forward<U>(u));
  }

  template <class... Args>
  constexpr T& emplace(Args&&... args) {
    return v_.template emplace<0>(std::forward<Args>(args)...);
  }

  template <class F>
  constexpr auto and_then(F&& f) & {
    using R = remove_cvref_t<invoke_result_t<F, T&> >;
    // f must itself return an expected with the same error type; on an error f is not called and
    // the error is copied into that return type.
    return has_value() ? std::invoke(std::forward<F>(f), **this) : R(unexpect, error());
  }
  template <class F>
  constexpr auto and_then(F&& f) const& {
    using R = remove_cvref_t<invoke_result_t<F, const T&> >;
    return has_value() ? std::invoke(std::forward<F>(f), **this) : R(unexpect, error());
  }
  template <class F>
  constexpr auto and_then(F&& f) && {
    using R = remove_cvref_t<invoke_result_t<F, T&&> >;
    return has_value() ? std::invoke(std::forward<F>(f), std::move(**this)) : R(unexpect, std::move(error()));
  }
  template <class F>
  constexpr auto transform(F&& f) const& {
    using U = remove_cv_t<invoke_result_t<F, const T&> >;
    // A callable returning nothing yields expected<void, E>, run only for its effect when a value
    // is present.
    if constexpr (is_void_v<U>) {
      if (!has_value()) return expected<void, E>(unexpect, error());
      std::invoke(std::forward<F>(f), **this);
      return expected<void, E>();
    } else {
      return has_value() ? expected<U, E>(std::invoke(std::forward<F>(f), **this)) : expected<U, E>(unexpect, error());
    }
  }
  template <class F>
  constexpr auto transform(F&& f) && {
    using U = remove_cv_t<invoke_result_t<F, T&&> >;
    return has_value() ? expected<U, E>(std::invoke(std::forward<F>(f), std::move(**this)))
                       : expected<U, E>(unexpect, std::move(error()));
  }
  template <class F>
  constexpr auto or_else(F&& f) && {
    // f receives the moved error and must return this same expected type, since both arms of the
    // conditional need one type.
    return has_value() ? expected(std::move(**this)) : std::invoke(std::forward<F>(f), std::move(error()));
  }
  template <class F>
  constexpr auto transform_error(F&& f) && {
    using G = remove_cv_t<invoke_result_t<F, E&&> >;
    // Rewraps under a new error type G: the value moves across unchanged, and only an error passes
    // through f.
    return has_value() ? expected<T, G>(std::move(**this))
                       : expected<T, G>(unexpect, std::invoke(std::forward<F>(f), std::move(error())));
  }
  template <class F>
  constexpr auto transform_error(F&& f) const& {
    using G = remove_cv_t<invoke_result_t<F, const E&> >;
    return has_value() ? expected<T, G>(**this) : expected<T, G>(unexpect, std::invoke(std::forward<F>(f), error()));
  }

  // Equal when both hold a value or both an error and the held objects compare equal; a value
  // never equals an error.
  friend constexpr bool operator==(const expected& a, const expected& b) { return a.v_ == b.v_; }

 private:
  variant<T, E> v_;
};

template <class E>
class expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;
  using unexpected_type = unexpected<E>;

  // Default construction means success: e_ stays empty, and has_value() tests exactly that
  // emptiness.
  constexpr expected() noexcept = default;
  template <class G>
  constexpr expected(const unexpected<G>& u) : e_(in_place, u.error()) {}
  template <class G>
  constexpr expected(unexpected<G>&& u) : e_(in_place, std::move(u).error()) {}
  constexpr explicit expected(in_place_t) noexcept {}
  template <class... Args>
  constexpr explicit expected(unexpect_t, Args&&... args) : e_(in_place, std::forward<Args>(args)...) {}

  constexpr bool has_value() const noexcept { return !e_.has_value(); }
  constexpr explicit operator bool() const noexcept { return has_value(); }
  constexpr void operator*() const noexcept {}
  constexpr void value() const {
    if (!has_value()) throw bad_expected_access<E>(error());
  }
  constexpr E& error() & noexcept { return *e_; }
  constexpr const E& error() const& noexcept { return *e_; }
  constexpr E&& error() && noexcept { return std::move(*e_); }
  // Clears any error, turning this back into success.
  constexpr void emplace() noexcept { e_.reset(); }

  template <class F>
  constexpr auto and_then(F&& f) const& {
    using R = remove_cvref_t<invoke_result_t<F> >;
    return has_value() ? std::invoke(std::forward<F>(f)) : R(unexpect, error());
  }
  template <class F>
  constexpr auto transform_error(F&& f) && {
    using G = remove_cv_t<invoke_result_t<F, E&&> >;
    return has_value() ? expected<void, G>()
                       : expected<void, G>(unexpect, std::invoke(std::forward<F>(f), std::move(*e_)));
  }

  // Two successes are equal; two failures compare their errors.
  friend constexpr bool operator==(const expected& a, const expected& b) { return a.e_ == b.e_; }

 private:
  optional<E> e_;
};

}  // namespace common::expected_stand_in

namespace common {
using expected_stand_in::bad_expected_access;
using expected_stand_in::expected;
using expected_stand_in::unexpect;
using expected_stand_in::unexpect_t;
using expected_stand_in::unexpected;
}  // namespace common
   // NOLINTEND

#endif
