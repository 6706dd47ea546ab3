#pragma once
// The ordered table of every name the module exports (classes, functions, constants, exceptions).

#include <span>

namespace travik::python {

enum class NameKind { kClass, kFunction, kConstant, kAlias, kException };

struct ModuleName {
  const char* name;
  NameKind kind;
};

std::span<const ModuleName> module_names();

}  // namespace travik::python
