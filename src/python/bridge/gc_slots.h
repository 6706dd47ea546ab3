#pragma once
// gc_slots<&Py::a, &Py::b>(): the cycle-collection slots (tp_traverse, tp_clear) of a class whose instances
// hold Python references in the listed members, for `nb::type_slots(...)`. A member is an nb::object, a PyRef, a
// std::vector of objects, a std::optional of any of these, or a record whose namespace declares
// `int gc_visit(const R&, visitproc, void*)` and `void gc_clear(R&)` (found by argument-dependent lookup) for the
// references it nests; such a record writes them with gc_visit_members and gc_clear_members. Traversal visits the
// type too (a heap type must) and skips an instance whose constructor never ran; clearing empties each member before
// its old references are released, so code run by a release never meets a half-cleared member.

#include <nanobind/nanobind.h>

#include <concepts>
#include <optional>
#include <utility>
#include <vector>

#include "python/bridge/py_ref.h"

namespace travik::python::bridge {

namespace gc_detail {

template <class M>
struct MemberOf;
template <class Py, class T>
struct MemberOf<T Py::*> {
  using Owner = Py;
};
template <auto First, auto...>
struct FirstOwner {
  using type = typename MemberOf<decltype(First)>::Owner;
};

inline int visit_member(const nanobind::object& member, visitproc visit, void* arg) {
  Py_VISIT(member.ptr());
  return 0;
}
inline int visit_member(const PyRef& member, visitproc visit, void* arg) {
  Py_VISIT(member.get().ptr());
  return 0;
}
inline int visit_member(const std::vector<nanobind::object>& members, visitproc visit, void* arg) {
  for (const auto& member : members) Py_VISIT(member.ptr());
  return 0;
}

template <class Record>
  requires requires(const Record& held, Record& cleared, visitproc visit, void* arg) {
    { gc_visit(held, visit, arg) } -> std::same_as<int>;
    gc_clear(cleared);
  }
int visit_member(const Record& record, visitproc visit, void* arg) {
  return gc_visit(record, visit, arg);
}

template <class T>
int visit_member(const std::optional<T>& member, visitproc visit, void* arg) {
  return member ? visit_member(*member, visit, arg) : 0;
}

inline void clear_member(nanobind::object& member) { nanobind::object released = std::move(member); }
inline void clear_member(PyRef& member) { PyRef released = std::move(member); }
inline void clear_member(std::vector<nanobind::object>& members) {
  std::vector<nanobind::object> released = std::move(members);
  members.clear();
}

template <class Record>
  requires requires(Record& cleared) { gc_clear(cleared); }
void clear_member(Record& record) {
  gc_clear(record);
}

template <class T>
void clear_member(std::optional<T>& member) {
  std::optional<T> released = std::move(member);
  member.reset();
}

}  // namespace gc_detail

// The members' references reported to the cycle collector, in order, stopping at the first nonzero result: the
// body of a nested record's gc_visit (`return gc_visit_members(visit, arg, r.hook, r.base);`).
template <class... Members>
int gc_visit_members(visitproc visit, void* arg, const Members&... members) {
  int result = 0;
  ((result = result != 0 ? result : gc_detail::visit_member(members, visit, arg)), ...);
  return result;
}

// The members emptied, in order, each before what it held is released: the body of a nested record's gc_clear.
template <class... Members>
void gc_clear_members(Members&... members) {
  (gc_detail::clear_member(members), ...);
}

template <auto... Members>
  requires(sizeof...(Members) > 0)
PyType_Slot* gc_slots() {
  using Py = typename gc_detail::FirstOwner<Members...>::type;
  static PyType_Slot slots[] = {
      {Py_tp_traverse, reinterpret_cast<void*>(+[](PyObject* self, visitproc visit, void* arg) -> int {
         Py_VISIT(Py_TYPE(self));
         if (!nanobind::inst_ready(self)) return 0;
         const Py& instance = *nanobind::inst_ptr<Py>(self);
         return gc_visit_members(visit, arg, instance.*Members...);
       })},
      {Py_tp_clear, reinterpret_cast<void*>(+[](PyObject* self) -> int {
         if (!nanobind::inst_ready(self)) return 0;
         Py& instance = *nanobind::inst_ptr<Py>(self);
         gc_clear_members(instance.*Members...);
         return 0;
       })},
      {0, nullptr}};
  return slots;
}

}  // namespace travik::python::bridge
