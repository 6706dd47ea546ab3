#pragma once
// Result<T, E>: the return type of every fallible operation in the core. Each component has its own
// error type E; nothing throws across a component boundary.

#include <expected>
#include <utility>

namespace travik {

template <class T, class E>
using Result = std::expected<T, E>;

// Early-return helper kept explicit at call sites: g++ 12 has no std::expected::and_then.
template <class E>
[[nodiscard]] constexpr std::unexpected<std::decay_t<E>> fail(E&& error) {
  return std::unexpected<std::decay_t<E>>(std::forward<E>(error));
}

}  // namespace travik
