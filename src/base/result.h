#pragma once
// Result<T, E>: the return type of every fallible operation in the core. Each component has its own
// error type E; nothing throws across a component boundary.
//
// A class rather than an alias of std::expected: g++ 12 does not mark std::expected [[nodiscard]], so
// with an alias a dropped result warns only where each declaration remembers the attribute. Marking the
// type makes every dropped Result warn, whatever returns it. It adds nothing else: the constructors are
// std::expected's and it converts to it, so std::unexpected and fail() work as before.

#include <expected>
#include <utility>

namespace travik {

template <class T, class E>
class [[nodiscard]] Result : public std::expected<T, E> {
 public:
  using std::expected<T, E>::expected;
};

// Early-return helper kept explicit at call sites: g++ 12 has no std::expected::and_then.
template <class E>
[[nodiscard]] constexpr std::unexpected<std::decay_t<E>> fail(E&& error) {
  return std::unexpected<std::decay_t<E>>(std::forward<E>(error));
}

}  // namespace travik
