#pragma once
// A new, ready Python object of a bound class around a native value, made without running __init__.

#include <nanobind/nanobind.h>

#include <utility>

namespace travik::python::bridge {

template <class Py>
nanobind::object new_instance(Py value) {
  nanobind::object object = nanobind::inst_alloc(nanobind::type<Py>());
  new (nanobind::inst_ptr<Py>(object)) Py(std::move(value));
  nanobind::inst_mark_ready(object);
  return object;
}

}  // namespace travik::python::bridge
