#pragma once
// The Python RetryConfig: one retry policy record behind a borrow flag. Consumers copy the record out
// (retry_config_arg), so changing the object later never reaches what was built from it.

#include <nanobind/nanobind.h>

#include "llm/retry_config.h"
#include "python/bridge/borrow.h"

namespace travik::python::providers {

struct PyRetryConfig {
  llm::RetryConfig record;
  bridge::BorrowFlag borrow{0};
};

// A copy of the record of the RetryConfig argument `name`; TypeError naming the argument for any other
// object, None included.
llm::RetryConfig retry_config_arg(nanobind::handle value, const char* name);

void register_retry_config(nanobind::module_& m);

}  // namespace travik::python::providers
