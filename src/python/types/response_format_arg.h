#pragma once
// The JSON value of a `response_format` argument (CompletionOptions, CompletionRequest).

#include <nanobind/nanobind.h>

#include "base/json/boxed_json.h"

namespace travik::python::types {

// Through the JSON conversion with session references, but a ResponseFormat object itself is a TypeError that
// names its to_dict(): the argument takes that JSON form, and inside a workflow step the object would otherwise
// travel to the service as a session-reference marker.
[[nodiscard]] BoxedJson response_format_arg(nanobind::handle value);

}  // namespace travik::python::types
