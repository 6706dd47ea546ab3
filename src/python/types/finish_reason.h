#pragma once
// Python wrappers of finish reasons and response formats; other families build them with nb::cast.

#include "llm/finish_reason.h"
#include "llm/response_format.h"

namespace travik::python::types {

struct PyFinishReason {
  llm::FinishReason record;
};

struct PyResponseFormat {
  llm::ResponseFormat record;
};

}  // namespace travik::python::types
