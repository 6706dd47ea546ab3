#pragma once
// RetryConfig, CacheConfig and CacheStrategy: the policies of the model decorators as Python classes. Every
// consumer copies the record out (`retry_config_arg`, `cache_config_arg`), so changing a configuration object
// afterwards never changes what was built from it. Interpreter lock held throughout.

#include <nanobind/nanobind.h>

#include "llm/decorators/cache_config.h"
#include "base/retry/retry_config.h"
#include "python/bridge/py_of.h"

namespace travik::python::decorators {

struct PyRetryConfig {
  retry::RetryConfig record;
};

struct PyCacheConfig {
  llm::decorators::CacheConfig record;
};

struct PyCacheStrategy {
  llm::decorators::CacheStrategy value;
};

// None gives the defaults; otherwise a RetryConfig (TypeError naming `argument` when not).
retry::RetryConfig retry_config_arg(nanobind::handle value, const char* argument);
llm::decorators::CacheConfig cache_config_arg(nanobind::handle value, const char* argument);
// A RetryConfig, None refused.
retry::RetryConfig retry_config_required(nanobind::handle value, const char* argument);

// A new RetryConfig object holding a copy of `record`.
nanobind::object retry_config_to_py(const retry::RetryConfig& record);

}  // namespace travik::python::decorators

namespace travik::python::bridge {
template <>
struct PyOf<retry::RetryConfig> {
  using type = decorators::PyRetryConfig;
};
}  // namespace travik::python::bridge
