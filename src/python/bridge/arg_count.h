#pragma once
// How many arguments a declaration's annotations name (the nb::arg ones, among nb::kw_only, nb::sig and the
// doc), so that a declared function takes one handle per argument.

#include <nanobind/nanobind.h>

#include <cstddef>

namespace travik::python::bridge {

template <class Annotation>
inline constexpr bool kNamedArg = requires(const Annotation& annotation) { annotation.name_; };

template <class... Annotations>
inline constexpr std::size_t kArgCount = (std::size_t{kNamedArg<Annotations>} + ... + 0);

// One handle per index of an index sequence: `[](nanobind::handle self, HandleAt<I>... args)`.
template <std::size_t>
using HandleAt = nanobind::handle;

}  // namespace travik::python::bridge
