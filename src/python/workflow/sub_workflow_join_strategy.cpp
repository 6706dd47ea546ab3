// JoinStrategy for parallel sub-workflow steps: the class the pipeline family exports, reached through the
// module attribute, so steps and stages share its members.
#include "python/workflow/sub_workflow_join_strategy.h"

#include "python/bridge/instance.h"

#include <nanobind/stl/string.h>

#include <fmt/format.h>

#include <cstddef>

namespace travik::python::workflow {

namespace nb = nanobind;
namespace core_workflow = travik::workflow;

namespace {

// Translates between Python's JoinStrategy members and the engine's enum: arguments come in by
// number through arg_join_strategy, results go back by name through join_strategy_member. This
// array is indexed by the engine enum's value, so its order must match that enum.
constexpr const char* kMemberNames[] = {"WaitAll", "FirstCompletes"};

nb::object join_strategy_class() { return nb::module_::import_("travik").attr("JoinStrategy"); }

}  // namespace

core_workflow::JoinStrategy arg_join_strategy(nb::handle value, const char* argument) {
  if (value.is_none()) return core_workflow::JoinStrategy::WaitAll;
  nb::object cls = join_strategy_class();
  // The check gives -1 when it raised an error itself, which is passed on before 0 is read as a
  // wrong type.
  int is_member = PyObject_IsInstance(value.ptr(), cls.ptr());
  if (is_member < 0) throw nb::python_error();
  if (is_member == 0) bridge::raise_not_instance_of(value, cls, argument);
  PyObject* number = PyNumber_Long(value.ptr());
  if (number == nullptr) throw nb::python_error();
  // Members are told apart by integer value: 1 gives FirstCompletes, every other number WaitAll.
  bool first = nb::steal<nb::int_>(number).equal(nb::int_(1));
  return first ? core_workflow::JoinStrategy::FirstCompletes : core_workflow::JoinStrategy::WaitAll;
}

nb::object join_strategy_member(core_workflow::JoinStrategy strategy) {
  return join_strategy_class().attr(kMemberNames[static_cast<std::size_t>(strategy)]);
}

}  // namespace travik::python::workflow
