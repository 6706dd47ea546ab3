#pragma once
// Python wrappers of reasoning traces, citations and artifacts; other families build them with
// nb::cast or bridge::to_py.

#include "llm/artifact.h"
#include "llm/citation.h"
#include "llm/reasoning.h"
#include "python/bridge/py_of.h"

namespace travik::python::types {

struct PyReasoningTrace {
  llm::ReasoningTrace record;
};

struct PyCitation {
  llm::Citation record;
};

struct PyArtifact {
  llm::Artifact record;
};

}  // namespace travik::python::types

namespace travik::python::bridge {
template <>
struct PyOf<llm::ReasoningTrace> {
  using type = types::PyReasoningTrace;
};
template <>
struct PyOf<llm::Citation> {
  using type = types::PyCitation;
};
template <>
struct PyOf<llm::Artifact> {
  using type = types::PyArtifact;
};
}  // namespace travik::python::bridge
