#pragma once
// A row of the module's export table (name_table.h): a name, what kind of object it exports and the family
// that defines it.

namespace travik::python {

enum class NameKind { kClass, kFunction, kConstant, kAlias, kException };

struct ModuleName {
  const char* name;
  NameKind kind;
  // The binding folder under src/python whose family defines the name ("providers", "workflow", ...): the
  // file's stem for a top-level family file, "bridge" for the exception classes, "module" for the module body.
  const char* family = nullptr;
  const char* alias_of = nullptr;  // kAlias only: the table name whose object this name also exports
};

}  // namespace travik::python
