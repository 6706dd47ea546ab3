#pragma once
// The Python provider-defaults bags: value holders whose hooks and response format are the Python objects
// passed, stored unchanged and never called by the module. BaseProvider carries a completion bag; the
// records here are what it copies in and hands out. Interpreter lock held throughout.

#include <nanobind/nanobind.h>

#include <optional>
#include <string>
#include <vector>

#include "llm/tool.h"
#include "python/bridge/py_of.h"

namespace travik::python::custom {

// An empty object means nothing is held.
struct BaseDefaultsRecord {
  nanobind::object before_request;
};

struct CompletionDefaultsRecord {
  BaseDefaultsRecord base;
  std::optional<std::string> system_prompt;
  std::vector<llm::ToolDefinition> tools;
  nanobind::object response_format;
  nanobind::object before_completion;
};

struct PyBaseProviderDefaults {
  BaseDefaultsRecord record;
};

struct PyCompletionProviderDefaults {
  CompletionDefaultsRecord record;
};

// The bags of the other roles: a base bag, and for the nine media roles one typed `before` hook.
struct RoleDefaultsRecord {
  BaseDefaultsRecord base;
  nanobind::object before;
};

struct PyEmbeddingProviderDefaults {
  BaseDefaultsRecord record;
};

// The Python objects a bag holds, reported to the cycle collector and dropped (for bridge::gc_slots): a hook may
// reach back to the bag or to the provider that carries it.
int gc_visit(const BaseDefaultsRecord& record, visitproc visit, void* arg);
void gc_clear(BaseDefaultsRecord& record);
int gc_visit(const CompletionDefaultsRecord& record, visitproc visit, void* arg);
void gc_clear(CompletionDefaultsRecord& record);
int gc_visit(const RoleDefaultsRecord& record, visitproc visit, void* arg);
void gc_clear(RoleDefaultsRecord& record);

// A copy of the bag of a CompletionProviderDefaults (TypeError naming `argument` otherwise).
CompletionDefaultsRecord completion_defaults_arg(nanobind::handle value, const char* argument);
// A new CompletionProviderDefaults object holding a copy of `record`.
nanobind::object completion_defaults_to_py(const CompletionDefaultsRecord& record);
// A tools list: a sequence (not a str) of ToolDefinition objects, copied.
std::vector<llm::ToolDefinition> tools_arg(nanobind::handle value, const char* argument);

}  // namespace travik::python::custom

namespace travik::python::bridge {
template <>
struct PyOf<custom::BaseDefaultsRecord> {
  using type = custom::PyBaseProviderDefaults;
};
}  // namespace travik::python::bridge
