#pragma once
// Finishing touches shared by every class the module defines.

#include <nanobind/nanobind.h>

namespace travik::python::bridge {

// Plain classes carry no module part in their type name, so their `__module__` reads "builtins"; they
// are reached as attributes of the `travik` module. (HttpClientHandle is the one class under "travik".)
template <class T, class... Extra>
void finish_class(nanobind::class_<T, Extra...>& cls) {
  cls.attr("__module__") = "builtins";
}

}  // namespace travik::python::bridge
