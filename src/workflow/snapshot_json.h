#pragma once
// Reading a workflow snapshot nested inside another record's JSON text (a pipeline snapshot carries the
// workflows that were running), with the same rules and messages as WorkflowSnapshot::from_json.

#include "base/json/decoder.h"
#include "workflow/snapshot.h"

namespace travik::workflow {

// Reads one snapshot (object or positional array) from `decoder`; the version is not checked.
[[nodiscard]] json::Status read_workflow_snapshot(json::Decoder& decoder, WorkflowSnapshot& snapshot);

}  // namespace travik::workflow
