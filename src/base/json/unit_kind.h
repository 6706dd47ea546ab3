#pragma once
// Field-less alternatives for tagged variants (json/tagged_variant.h) whose kinds are mostly bare names,
// such as a list of media formats: UnitKind<I> is an empty struct, a distinct type for each I, and
// UnitKindsThen<N, Rest...> is std::variant<UnitKind<0>, ..., UnitKind<N - 1>, Rest...>. Where a kind
// deserves a name, a named empty struct serves as well. Kept apart so record headers stay light.

#include <cstddef>
#include <utility>
#include <variant>

namespace travik::json {

template <std::size_t I>
struct UnitKind {
  friend constexpr bool operator==(UnitKind, UnitKind) { return true; }
};

namespace detail {
template <class Indexes, class... Rest>
struct UnitKindsThen;
template <std::size_t... I, class... Rest>
struct UnitKindsThen<std::index_sequence<I...>, Rest...> {
  using type = std::variant<UnitKind<I>..., Rest...>;
};
}  // namespace detail

template <std::size_t N, class... Rest>
using UnitKindsThen = typename detail::UnitKindsThen<std::make_index_sequence<N>, Rest...>::type;

}  // namespace travik::json
