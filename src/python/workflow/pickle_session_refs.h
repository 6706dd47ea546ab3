#pragma once
// Live Python objects in snapshots: under the pickling pause policies the engine asks this layer to pickle
// each live session reference that has no serializable companion, and a resume unpickles them again. Only
// resume reads them: snapshots are the application's own data, and nothing from outside is unpickled.

#include <string_view>

#include "workflow/snapshot.h"
#include "workflow/workflow.h"

namespace travik::python::workflow {

// The type tag of a pickled reference's record; its bytes are a type-tagged payload whose body is the pickle.
inline constexpr std::string_view kPickledRefTag = "__travik_pickled__";

// Adds the reader of pickled references to `table` when `snapshot` holds one.
void add_pickled_ref_reader(const travik::workflow::WorkflowSnapshot& snapshot,
                            travik::workflow::DeserializerTable& table);

// Adds a reader for every type tag of the snapshot's serialized references: the pickled ones' reader, and for
// every other tag the reader of type-tagged payloads (the class's `__travik_deserialize__`).
void add_session_ref_readers(const travik::workflow::WorkflowSnapshot& snapshot,
                             travik::workflow::DeserializerTable& table);

}  // namespace travik::python::workflow
