#pragma once
// The Python option classes of the local speech and image engines, each holding one native options record,
// and the enums of their model sizes and schedulers. Providers copy a record out when they are built.

#include <nanobind/nanobind.h>

#include "local/device.h"
#include "local/shells/diffusion.h"
#include "local/shells/piper.h"
#include "local/shells/whisper.h"

namespace travik::python::local {

struct PyWhisperModel {
  travik::local::shells::WhisperModel value;
};
struct PyWhisperOptions {
  travik::local::shells::WhisperOptions record;
};
struct PyPiperOptions {
  travik::local::shells::PiperOptions record;
};
struct PyDiffusionScheduler {
  travik::local::DiffusionScheduler value;
};
struct PyDiffusionOptions {
  travik::local::shells::DiffusionOptions record;
};

// The shared member object of `scheduler`.
nanobind::object diffusion_scheduler_to_py(travik::local::DiffusionScheduler scheduler);

}  // namespace travik::python::local
