// JoinStrategy for parallel sub-workflow steps. The steps find the class through the module attribute, so
// whichever family defines JoinStrategy (the pipeline classes share it) supplies the members; the
// definition here stands in while none does.
#include "python/workflow/sub_workflow_join_strategy.h"

#include "python/bridge/instance.h"

#include <nanobind/stl/string.h>

#include <fmt/format.h>

#include <cstddef>

namespace travik::python::workflow {

namespace nb = nanobind;
namespace wf = travik::workflow;

namespace {

constexpr const char* kJoinStrategyDoc =
    "How to join the results of parallel branches.\n\n"
    "WaitAll: wait for every branch; the outputs follow the branch order.\n"
    "FirstCompletes: take the first branch to complete and stop the others.";
constexpr const char* kMemberNames[] = {"WaitAll", "FirstCompletes"};

struct PyJoinStrategy {
  wf::JoinStrategy value;
};

nb::object join_strategy_class() { return nb::module_::import_("travik").attr("JoinStrategy"); }

// One object per member while any is alive (a weak cache, so none outlives the interpreter's teardown).
nb::object own_member(wf::JoinStrategy value) {
  static PyObject* cache[2] = {};
  auto index = static_cast<std::size_t>(value);
  if (cache[index] != nullptr) {
    PyObject* alive = PyWeakref_GetObject(cache[index]);
    if (alive != nullptr && alive != Py_None) return nb::borrow(alive);
    Py_CLEAR(cache[index]);
  }
  nb::object member = nb::cast(PyJoinStrategy{value});
  cache[index] = PyWeakref_NewRef(member.ptr(), nullptr);
  if (cache[index] == nullptr) throw nb::python_error();
  return member;
}

// Another member of the class, or anything with an integer index: compared by value; else NotImplemented.
nb::object compare(const PyJoinStrategy& self, nb::handle other, bool equal) {
  if (nb::isinstance<PyJoinStrategy>(other))
    return nb::bool_((nb::inst_ptr<PyJoinStrategy>(other)->value == self.value) == equal);
  if (PyIndex_Check(other.ptr()))
    return nb::bool_(nb::int_(other).equal(nb::int_(static_cast<int>(self.value))) == equal);
  return nb::borrow(Py_NotImplemented);
}

}  // namespace

wf::JoinStrategy arg_join_strategy(nb::handle value, const char* argument) {
  if (value.is_none()) return wf::JoinStrategy::WaitAll;
  nb::object cls = join_strategy_class();
  int is_member = PyObject_IsInstance(value.ptr(), cls.ptr());
  if (is_member < 0) throw nb::python_error();
  if (is_member == 0) bridge::raise_not_instance_of(value, cls, argument);
  PyObject* number = PyNumber_Long(value.ptr());
  if (number == nullptr) throw nb::python_error();
  bool first = nb::steal<nb::int_>(number).equal(nb::int_(1));
  return first ? wf::JoinStrategy::FirstCompletes : wf::JoinStrategy::WaitAll;
}

nb::object join_strategy_member(wf::JoinStrategy strategy) {
  return join_strategy_class().attr(kMemberNames[static_cast<std::size_t>(strategy)]);
}

void define_join_strategy_if_absent(nb::module_& m) {
  if (nb::hasattr(m, "JoinStrategy")) return;
  auto cls =
      nb::class_<PyJoinStrategy>(m, "JoinStrategy", kJoinStrategyDoc, nb::is_final(), nb::is_weak_referenceable());
  cls.def("__int__", [](const PyJoinStrategy& s) { return static_cast<int>(s.value); })
      .def("__repr__",
           [](const PyJoinStrategy& s) {
             return fmt::format("JoinStrategy.{}", kMemberNames[static_cast<std::size_t>(s.value)]);
           })
      .def("__eq__", [](const PyJoinStrategy& s, nb::handle other) { return compare(s, other, true); })
      .def("__ne__", [](const PyJoinStrategy& s, nb::handle other) { return compare(s, other, false); });
  nb::setattr(cls, "__hash__", nb::none());
  for (std::size_t i = 0; i < 2; ++i) {
    auto value = static_cast<wf::JoinStrategy>(i);
    cls.def_prop_ro_static(kMemberNames[i], [value](nb::handle) { return own_member(value); });
  }
  cls.attr("__module__") = "builtins";
}

}  // namespace travik::python::workflow
