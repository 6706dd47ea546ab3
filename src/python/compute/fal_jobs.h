#pragma once
// FalProvider's media-generation and job-queue methods, defined into the class in its method order.

#include <nanobind/nanobind.h>

#include <functional>

#include "python/compute/fal_provider.h"

namespace travik::python::compute {

// generate_image, the four upscale methods, remove_background, generate_3d, then `between` (the class's
// embedding_model), then text_to_video, image_to_video, text_to_speech, generate_music, generate_sfx and
// transcribe.
void define_media_methods(nanobind::class_<PyFalProvider>& cls,
                          const std::function<void(nanobind::class_<PyFalProvider>&)>& between);

// run, submit, status, cancel.
void define_job_methods(nanobind::class_<PyFalProvider>& cls);

}  // namespace travik::python::compute
