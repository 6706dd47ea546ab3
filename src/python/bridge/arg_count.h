#pragma once
// How many arguments a declaration's annotations name (the nb::arg ones, among nb::kw_only, nb::sig and the
// doc), and their names, so that a declared function takes one handle per argument and names it in errors.

#include <nanobind/nanobind.h>

#include <array>
#include <cstddef>
#include <type_traits>

namespace travik::python::bridge {

template <class Annotation>
inline constexpr bool kNamedArg = requires(const Annotation& annotation) { annotation.name_; };

template <class... Annotations>
inline constexpr std::size_t kArgCount = (std::size_t{kNamedArg<Annotations>} + ... + 0);

// The names of the nb::arg annotations, in order (nb::kw_only(), nb::sig, docs and other markers skipped).
template <class... Annotations>
auto arg_names(const Annotations&... annotations) {
  std::array<const char*, kArgCount<Annotations...>> names{};
  std::size_t count = 0;
  [[maybe_unused]] auto take = [&](const auto& annotation) {
    if constexpr (kNamedArg<std::remove_cvref_t<decltype(annotation)>>) names[count++] = annotation.name_;
  };
  (take(annotations), ...);
  return names;
}

// One handle per index of an index sequence: `[](nanobind::handle self, HandleAt<I>... args)`.
template <std::size_t>
using HandleAt = nanobind::handle;

}  // namespace travik::python::bridge
