#pragma once
// The Python Transcription's state, and the one way to wrap a library provider in it, for the factories other
// families define on the class (the local whisper.cpp engine's, from python/local/).

#include <nanobind/nanobind.h>

#include <memory>
#include <optional>

#include "compute/transcription.h"
#include "llm/provider_info.h"
#include "python/bridge/borrow.h"

namespace travik::python::compute {

struct PyTranscription {
  // A subclass's identity: present (and empty) from construction, filled by __init__; absent on objects that
  // wrap a library provider.
  std::optional<llm::ProviderConfig> config;
  std::shared_ptr<travik::compute::Transcription> inner;
  bridge::BorrowFlag borrow{0};

  // A subclass whose __init__ skipped the base one gets the state Python construction gives.
  static void fresh(PyTranscription& state) { state.config.emplace(); }
};

// A new Transcription object around a library provider. Lock held.
nanobind::object wrap_transcription(std::shared_ptr<travik::compute::Transcription> provider);

}  // namespace travik::python::compute
