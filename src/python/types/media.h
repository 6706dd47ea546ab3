#pragma once
// Python wrappers of generated media; other families (responses, compute results) build them with
// nb::cast or bridge::records_into_pylist.

#include "llm/media_output.h"

namespace travik::python::types {

struct PyMediaOutput {
  llm::MediaOutput record;
};

struct PyGeneratedImage {
  llm::GeneratedImage record;
};

struct PyGeneratedVideo {
  llm::GeneratedVideo record;
};

struct PyGeneratedAudio {
  llm::GeneratedAudio record;
};

struct PyGenerated3DModel {
  llm::Generated3DModel record;
};

}  // namespace travik::python::types
