#pragma once
// The process-wide step-builder registry: step id -> a builder that makes a fresh step registration.
// Peers use it to rebuild workflows from step ids. Created empty on first use; thread-safe.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace travik::workflow {

struct StepRegistration;
using StepBuilder = std::function<std::shared_ptr<StepRegistration>()>;

// Adds or replaces the builder of `step_id`.
void register_step_builder(std::string step_id, StepBuilder builder);
// A fresh registration from the builder of `step_id`, or null when no builder is registered.
std::shared_ptr<StepRegistration> lookup_step_builder(std::string_view step_id);
// Every registered id, in no particular order.
std::vector<std::string> registered_step_ids();

}  // namespace travik::workflow
