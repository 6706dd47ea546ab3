#pragma once
// BaseProvider: a Python CompletionModel paired with a completion-defaults bag. The bag is carried, copied and
// handed out; only `extract` uses part of it (the default system prompt). CustomProvider derives from it.

#include <nanobind/nanobind.h>

#include "python/custom/defaults.h"

namespace travik::python::custom {

struct PyBaseProvider {
  nanobind::object inner;  // a CompletionModel (or subclass) object
  CompletionDefaultsRecord defaults;
};

// Lock held. Stores `inner` and an empty bag into the BaseProvider part of a freshly allocated `object`.
void init_base_part(nanobind::handle object, nanobind::object inner);

}  // namespace travik::python::custom
