#pragma once
// A row of the module's export table (name_table.h): a name and what kind of object it exports.

namespace travik::python {

enum class NameKind { kClass, kFunction, kConstant, kAlias, kException };

struct ModuleName {
  const char* name;
  NameKind kind;
  const char* alias_of = nullptr;  // kAlias only: the table name whose object this name also exports
};

}  // namespace travik::python
