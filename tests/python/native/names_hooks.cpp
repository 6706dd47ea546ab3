// The module's export table, so pytest can compare the names it lists with those this build defines.
#include "python/name_table.h"
#include "testing_registry.h"

namespace nb = nanobind;

namespace {

travik::testing::Registrar names_hooks([](nb::module_& m) {
  // [(name, alias target or None)] in table order.
  m.def("module_name_table", [] {
    nb::list rows;
    for (const auto& entry : travik::python::module_names()) {
      nb::object target = entry.alias_of ? nb::object(nb::str(entry.alias_of)) : nb::none();
      rows.append(nb::make_tuple(nb::str(entry.name), target));
    }
    return rows;
  });
  // {name: family} for every row.
  m.def("module_name_families", [] {
    nb::dict families;
    for (const auto& entry : travik::python::module_names()) families[entry.name] = nb::str(entry.family);
    return families;
  });
});

}  // namespace
