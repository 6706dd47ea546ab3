#pragma once
// The process-wide step-builder registry: step id -> a builder that makes a fresh step registration each
// time it is looked up (its own handler, its own semaphore). Peers use it to rebuild workflows from step
// ids. Created empty on first use, never destroyed; safe from any thread. A builder runs under its shard's
// read lock, so it must not register builders itself.

#include <optional>
#include <string_view>
#include <vector>

#include "workflow/step.h"

namespace travik::workflow {

using StepBuilder = StepRegistration (*)();

// Files `builder` under `step_id`, replacing an earlier builder of the same id. The id is copied into
// storage that lives as long as the process.
void register_step_builder(std::string_view step_id, StepBuilder builder);
// A fresh registration from the builder of `step_id` (ids compare by their exact bytes), or nothing.
std::optional<StepRegistration> lookup_step_builder(std::string_view step_id);
// Every registered id, in no particular order.
std::vector<std::string_view> registered_step_ids();

}  // namespace travik::workflow
