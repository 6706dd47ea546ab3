#pragma once
// Reading workflow histories and history JSON values from Python objects: dicts (or mappings and
// dataclass instances) of the shape WorkflowHistory.to_dict() returns. Failures are texts, raised by the
// callers as "Serialization error: {}". Interpreter lock held; the Python error indicator is left clear.
#include <nanobind/nanobind.h>

#include <string>

#include "base/json/fwd.h"
#include "base/result.h"
#include "telemetry/history.h"

namespace travik::python::telemetry {

Result<travik::telemetry::WorkflowHistory, std::string> read_history(nanobind::handle data);

// The JSON value of a Python value (the `input` of a started run): str keys only, no session references.
Result<Json, std::string> history_json_value(nanobind::handle value);

}  // namespace travik::python::telemetry
