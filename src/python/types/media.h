#pragma once
// Python wrappers of generated media; other families (responses, compute results) build them with
// nb::cast or bridge::to_py.

#include "llm/media_output.h"
#include "python/bridge/py_of.h"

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

namespace travik::python::bridge {
template <>
struct PyOf<llm::MediaOutput> {
  using type = types::PyMediaOutput;
};
template <>
struct PyOf<llm::GeneratedImage> {
  using type = types::PyGeneratedImage;
};
template <>
struct PyOf<llm::GeneratedVideo> {
  using type = types::PyGeneratedVideo;
};
template <>
struct PyOf<llm::GeneratedAudio> {
  using type = types::PyGeneratedAudio;
};
template <>
struct PyOf<llm::Generated3DModel> {
  using type = types::PyGenerated3DModel;
};
}  // namespace travik::python::bridge
