#pragma once
// The JoinStrategy members that parallel sub-workflow steps take and give back, reached through the class
// the module exports under that name, so they are the very members the pipeline classes use.

#include "workflow/step.h"

#include <nanobind/nanobind.h>

namespace travik::python::workflow {

// The member's strategy; None gives WaitAll. Anything else raises TypeError naming `argument` and
// JoinStrategy. Lock held.
travik::workflow::JoinStrategy arg_join_strategy(nanobind::handle value, const char* argument);

// The shared member object of `strategy`. Lock held.
nanobind::object join_strategy_member(travik::workflow::JoinStrategy strategy);

}  // namespace travik::python::workflow
