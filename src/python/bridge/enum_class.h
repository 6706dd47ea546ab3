#pragma once
// EnumClass<&PyX::value>: a final class over a wrapper struct that holds one value of a native enum whose
// values run 0, 1, ... (`struct PyProgressKind { events::ProgressKind value; };`). Its members are shared
// objects, one per value, reached as class attributes ("ProgressKind.Stage") and through `member(value)`;
// `__int__` gives the value, `__repr__` "Name.Member", members compare by value with each other and with
// integers, and are unhashable. The steps are separate so each class keeps the order of its attributes:
//   bridge::EnumClass<&PyProgressKind::value> cls(m, "ProgressKind", kDoc, kNames);
//   cls.def_standard(bridge::EnumEquality::kIndex).refuse_construction();
//   bridge::finish_class(cls);
//   cls.add_members();

#include <nanobind/nanobind.h>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "python/bridge/instance.h"

namespace travik::python::bridge {

// What `==` and `!=` accept besides members (anything else is NotImplemented, so Python falls back to
// identity). An integer beyond every member's range is unequal.
enum class EnumEquality {
  kIndex,         // objects with __index__, whose failure propagates
  kIndexLenient,  // objects with __index__; one whose __index__ fails is NotImplemented
  kInt,           // ints (bool included) only
  kIndexAsInt,    // objects with __index__, read through int() (so __int__ first), whose failure propagates
};

// Where the members live.
enum class EnumMembers {
  kAttributes,  // made at add_members, held as class attributes and released at exit
  kLazy,        // made on first read of their class property, held until exit
  kWeak,        // made on read and kept only while referenced elsewhere (a weak cache), so none outlives
                // the interpreter; the class is then given nb::is_weak_referenceable()
};

// How the dunders take their receiver: kChecked as a handle through self_instance ("'NoneType' object is
// not an instance of 'X'"), kTyped as the wrapper (nanobind's overload error); `named_other` names the
// compared object "other" and lets it be None, else it is nanobind's positional "arg".
struct EnumOptions {
  enum Receiver { kChecked, kTyped } receiver = kChecked;
  bool named_other = true;
  EnumMembers members = EnumMembers::kAttributes;
};

namespace detail {
template <auto Field>
struct EnumFieldOf;
template <class Py, class E, E Py::*F>
struct EnumFieldOf<F> {
  using Wrapper = Py;
  using Enum = E;
};

// The integer `other` stands for under `rule`, or nothing (NotImplemented); -1, which no member has, for
// an integer beyond the range of long long.
std::optional<long long> enum_comparable(nanobind::handle other, EnumEquality rule);

// Drops the named class attributes and the held members at exit, before the binding layer counts what is
// still alive: members and class refer to each other.
void release_at_exit(nanobind::handle type, std::vector<std::string> attributes, std::vector<nanobind::object>* held);

nanobind::object weak_cached(PyObject*& cell, nanobind::object (*make)(std::size_t), std::size_t index);
}  // namespace detail

template <auto Field>
class EnumClass : public nanobind::class_<typename detail::EnumFieldOf<Field>::Wrapper> {
 public:
  using Py = typename detail::EnumFieldOf<Field>::Wrapper;
  using Enum = typename detail::EnumFieldOf<Field>::Enum;
  using Names = std::span<const char* const>;

  template <class... Extra>
  EnumClass(nanobind::handle scope, const char* name, const char* doc, Names names, EnumOptions options = {},
            const Extra&... extra)
      : nanobind::class_<Py>(scope, name, nanobind::is_final(), doc, extra...),
        name_(name),
        names_(names),
        options_(options) {
    held().resize(names.size());
    if (options.members == EnumMembers::kWeak) weak_cells().assign(names.size(), nullptr);
  }

  // __int__, __repr__, __eq__ and __ne__, then no __hash__: the common order.
  EnumClass& def_standard(EnumEquality rule) { return def_int().def_repr().def_equality(rule).def_no_hash(); }

  EnumClass& def_int() {
    def_on_value("__int__", [](int value) { return value; });
    return *this;
  }

  // "Name.Member"; `repr_names` stands in for the member names where the repr spells them otherwise.
  EnumClass& def_repr() { return def_repr(names_); }
  template <class Range>
  EnumClass& def_repr(const Range& repr_names) {
    def_on_value("__repr__", repr_of(repr_names));
    return *this;
  }
  // The same text as `__repr__` and `__str__`.
  EnumClass& def_repr_and_str() {
    auto repr = repr_of(names_);
    def_on_value("__repr__", repr);
    def_on_value("__str__", repr);
    return *this;
  }

  EnumClass& def_equality(EnumEquality rule) {
    def_compare("__eq__", rule, true);
    def_compare("__ne__", rule, false);
    return *this;
  }

  EnumClass& def_no_hash() {
    this->attr("__hash__") = nanobind::none();
    return *this;
  }

  // Calling the class raises TypeError "No constructor defined for Name" (without it, nanobind's own text).
  EnumClass& refuse_construction() {
    this->def("__init__", [name = name_](nanobind::handle, nanobind::args, nanobind::kwargs) {
      PyErr_Format(PyExc_TypeError, "No constructor defined for %s", name);
      throw nanobind::python_error();
    });
    return *this;
  }

  // The members, in value order: class attributes for kAttributes, else class properties. `extra` names
  // attributes the family adds beside them (a tuple of all members), released with them at exit.
  EnumClass& add_members(std::vector<std::string> extra = {}) {
    for (std::size_t i = 0; i < names_.size(); ++i) {
      const auto value = static_cast<Enum>(i);
      if (options_.members == EnumMembers::kAttributes) this->attr(names_[i]) = member(value);
      else this->def_prop_ro_static(names_[i], [value](nanobind::handle) { return member(value); });
    }
    if (options_.members == EnumMembers::kWeak) return *this;
    if (options_.members == EnumMembers::kAttributes) extra.insert(extra.begin(), names_.begin(), names_.end());
    detail::release_at_exit(*this, std::move(extra), &held());
    return *this;
  }

  // The shared member of `value`, made on first use.
  static nanobind::object member(Enum value) {
    const auto index = static_cast<std::size_t>(value);
    if (!weak_cells().empty()) return detail::weak_cached(weak_cells()[index], &make, index);
    nanobind::object& held_member = held()[index];
    if (!held_member.is_valid()) held_member = make(index);
    return held_member;
  }

 private:
  static int value_of(nanobind::handle self) { return static_cast<int>(self_instance<Py>(self).*Field); }

  static nanobind::object make(std::size_t index) { return nanobind::cast(Py{static_cast<Enum>(index)}); }

  // Never destroyed: the members go at exit, while the interpreter still runs.
  static std::vector<nanobind::object>& held() {
    static auto* members = new std::vector<nanobind::object>();
    return *members;
  }
  static std::vector<PyObject*>& weak_cells() {
    static auto* cells = new std::vector<PyObject*>();
    return *cells;
  }

  template <class Range>
  auto repr_of(const Range& repr_names) const {
    std::vector<std::string> texts;
    for (const auto& member_name : repr_names) texts.push_back(std::string(name_) + "." + std::string(member_name));
    return [texts = std::move(texts)](int value) {
      const std::string& text = texts[static_cast<std::size_t>(value)];
      return nanobind::str(text.data(), text.size());
    };
  }

  // `dunder` computed from the receiver's value, the receiver taken as options_.receiver says.
  template <class F>
  void def_on_value(const char* dunder, F f) {
    if (options_.receiver == EnumOptions::kTyped)
      this->def(dunder, [f](const Py& self) { return f(static_cast<int>(self.*Field)); });
    else this->def(dunder, [f](nanobind::handle self) { return f(value_of(self)); });
  }

  void def_compare(const char* dunder, EnumEquality rule, bool want_equal) {
    auto result = [rule, want_equal](int value, nanobind::handle other) -> nanobind::object {
      std::optional<long long> number;
      if (nanobind::isinstance<Py>(other)) number = static_cast<long long>(nanobind::inst_ptr<Py>(other)->*Field);
      else number = detail::enum_comparable(other, rule);
      if (!number) return nanobind::borrow(Py_NotImplemented);
      return nanobind::bool_((*number == value) == want_equal);
    };
    auto typed = [result](const Py& self, nanobind::handle other) {
      return result(static_cast<int>(self.*Field), other);
    };
    auto checked = [result](nanobind::handle self, nanobind::handle other) { return result(value_of(self), other); };
    const bool is_typed = options_.receiver == EnumOptions::kTyped;
    if (options_.named_other && is_typed) this->def(dunder, typed, nanobind::arg("other").none());
    else if (options_.named_other) this->def(dunder, checked, nanobind::arg("other").none());
    else if (is_typed) this->def(dunder, typed);
    else this->def(dunder, checked);
  }

  const char* name_;
  Names names_;
  EnumOptions options_;
};

}  // namespace travik::python::bridge
