#pragma once
// RecordClass<Py>: a final class over a wrapper struct that holds a core record by value
// (`struct PyTokenUsage { llm::TokenUsage record; };`) or is the record itself (a wrapper with no `record`
// member: `struct PyModelInfo { std::string id; ... };`), declared member by member: a keyword constructor
// (init), read-only attributes (field, getter), read/write ones for option classes (field_rw, property),
// methods without arguments (method) and __repr__; def_record_factory declares static constructors. Getters
// check their receiver with the layer's text ("'int' object is not an instance of 'TokenUsage'", the class
// name read from the bound type) and convert with to_py. See src/python/README.md, "Declaring a class".

#include <nanobind/nanobind.h>

#include <array>
#include <concepts>
#include <cstddef>
#include <exception>
#include <string>
#include <type_traits>
#include <utility>

#include "python/bridge/arg_as.h"
#include "python/bridge/arg_count.h"
#include "python/bridge/borrow.h"
#include "python/bridge/classes.h"
#include "python/bridge/instance.h"
#include "python/bridge/record_fill.h"
#include "python/bridge/to_py.h"
#include "python/bridge/typed_call.h"

namespace travik::python::bridge {

// What a getter does with a None receiver (`Cls.attr.fget(None)`): kChecked lets it reach the instance
// check ("'None' is not an instance of 'X'"); kRefused keeps nanobind's own property, whose getter refuses
// None with nanobind's overload error; kTyped also gives the getters and `repr` nanobind's typed receiver,
// so any foreign one (`fget(1)`, `__repr__(None)`) meets that error. New classes use kChecked; the others
// keep the classes first bound that way as they were.
enum class NoneReceiver { kChecked, kRefused, kTyped };

// A wrapper struct that also holds a `BorrowFlag borrow` or a `CopyableBorrowFlag borrow` (a mutable object other
// code may touch while one of its accessors runs): every declared read then holds a shared borrow, every write
// an exclusive one.
template <class Py>
concept BorrowedRecord =
    std::same_as<decltype(Py::borrow), BorrowFlag> || std::same_as<decltype(Py::borrow), CopyableBorrowFlag>;

// The record of a wrapper: its `record` member, or the wrapper itself when it has none.
template <class Py>
concept HoldsRecord = requires(Py& py) { py.record; };
template <class Py>
decltype(auto) record_in(Py& py) {
  if constexpr (HoldsRecord<std::remove_const_t<Py>>) {
    return (py.record);
  } else {
    return (py);
  }
}

// A wrapper of a class open to subclassing that declares `static void fresh(Py&)` (the state Python
// construction gives, past the default one): the class's declarations take their receiver with base_instance,
// so a subclass whose `__init__` skipped the base one reads that state instead of failing.
template <class Py>
concept FreshState = requires(Py& py) { Py::fresh(py); };

template <class Py>
Py& receiver_of(nanobind::handle self) {
  if constexpr (FreshState<Py>) {
    return base_instance<Py>(self, nullptr, &Py::fresh);
  } else {
    return self_instance<Py>(self);
  }
}

// For RecordClass::setter_value: conversion errors name the attribute set, not the setter's parameter.
inline constexpr const char* kAttributeName = nullptr;

// A static method `name` of `cls` that builds a `Record` from its arguments, one listed member each (in the
// order the nb::arg annotations among `extra` name them), converted as RecordClass::init converts them, and
// returns `wrap(Record&&)`. Members left out keep the record's defaults. `extra` also carries nb::sig and the doc.
template <class Record, auto... Members, class Py, class Wrap, class... Extra>
void def_record_factory(nanobind::class_<Py>& cls, const char* name, Wrap wrap, const Extra&... extra) {
  std::array<const char*, sizeof...(Members)> names = arg_names(extra...);  // one name per member
  cls.def_static(
      name,
      [names, wrap](HandleFor<Members>... values) {
        Record record{};
        fill_record<Members...>(record, names, {values...});
        return wrap(std::move(record));
      },
      extra...);
}

// Passed to the constructor of a class meant for Python subclassing (option bags users extend): not final.
struct Subclassable {};

template <class Py, NoneReceiver kNone = NoneReceiver::kChecked>
class RecordClass : public nanobind::class_<Py> {
 public:
  using Record = std::remove_reference_t<decltype(record_in(std::declval<Py&>()))>;

  // Final: the classes are frozen values, never subclassed from Python.
  RecordClass(nanobind::handle scope, const char* name) : nanobind::class_<Py>(scope, name, nanobind::is_final()) {}
  // `doc` may open with "Name(args)\n--\n\n", which becomes the class's `__text_signature__`. `extra` are further
  // class annotations: `nb::type_slots(gc_slots<&Py::record>())` for a record that holds Python objects.
  template <class... Extra>
  RecordClass(nanobind::handle scope, const char* name, const char* doc, const Extra&... extra)
      : nanobind::class_<Py>(scope, name, nanobind::is_final(), doc, extra...) {}
  template <class... Extra>
  RecordClass(nanobind::handle scope, const char* name, const char* doc, Subclassable, const Extra&... extra)
      : nanobind::class_<Py>(scope, name, doc, extra...) {}
  // The class's `__module__` becomes "builtins" (finish_class) when its declaration ends, as for every other
  // class: nanobind gives each method the class's `__module__` of the moment it is defined, so methods
  // keep reading "travik". One declaration, one object: no copies.
  ~RecordClass() {
    if (std::uncaught_exceptions() == 0) finish_class(*this);
  }
  RecordClass(const RecordClass&) = delete;
  RecordClass& operator=(const RecordClass&) = delete;

  // The record held by `self`, after the receiver check.
  static const Record& of(nanobind::handle self) { return record_in(receiver_of<Py>(self)); }

  // `__init__` filling the listed members, in order, from the arguments that `annotations` name
  // (nb::kw_only(), then one nb::arg per member, with `.none()` and defaults as the signature needs); each
  // converted with arg_as, or as its Converted says, the Later and Staged ones last (record_fill.h). Members left
  // out keep the record's defaults.
  template <auto... Members, class... Annotations>
  RecordClass& init(const Annotations&... annotations) {
    return init_then<Members...>([](Record&) {}, annotations...);
  }

  // The same, `finish(Record&)` completing the record once its members are filled (state derived from them).
  template <auto... Members, class Finish, class... Annotations>
  RecordClass& init_then(Finish finish, const Annotations&... annotations) {
    std::array<const char*, sizeof...(Members)> names = arg_names(annotations...);  // one name per member
    this->def(
        "__init__",
        [names, finish](Py* self, HandleFor<Members>... values) {
          Record record{};
          fill_record<Members...>(record, names, {values...});
          finish(record);
          if constexpr (HoldsRecord<Py>) {
            new (self) Py{std::move(record)};
          } else {
            new (self) Py(std::move(record));
          }
        },
        annotations...);
    return *this;
  }

  // `init`, then one read/write attribute per member, in the same order, named as its argument and without a
  // doc: the shape of most option classes. Call setter_value first when it applies.
  template <auto... Members, class... Annotations>
  RecordClass& init_rw(const Annotations&... annotations) {
    init<Members...>(annotations...);
    std::array<const char*, sizeof...(Members)> names = arg_names(annotations...);
    std::size_t index = 0;
    (field_rw<Members>(names[index++]), ...);
    return *this;
  }

  // A read-only attribute reading one member. Without `doc` its `__doc__` is None.
  template <auto Member>
  RecordClass& field(const char* name, const char* doc = nullptr) {
    return attribute(name, [](const Record& r) { return to_py(member_of<Member>(r)); }, doc);
  }

  // A read-only attribute reading one member through nanobind's own caster, so that the getter's rendered
  // type names the member's (`int | None`, `str | None`); the family includes the caster's header.
  template <auto Member>
  RecordClass& cast_field(const char* name, const char* doc = nullptr) {
    return attribute(name, [](const Record& r) { return member_of<Member>(r); }, doc);
  }

  // The setters' value parameter: its name in signatures and in conversion errors ("argument 'value': ...").
  // `errors_name` overrides the latter, kAttributeName naming the attribute set. Before the fields it applies to.
  RecordClass& setter_value(const char* parameter, const char* errors_name = "") {
    value_parameter_ = parameter;
    value_errors_name_ = errors_name != nullptr && *errors_name == '\0' ? parameter : errors_name;
    return *this;
  }

  // A read/write attribute over one member: read with to_py, written with arg_as (the errors named as
  // setter_value says). A failed conversion leaves the member as it was; deleting raises AttributeError.
  template <auto Member>
  RecordClass& field_rw(const char* name, const char* doc = nullptr) {
    return property(
        name, [](const Record& record) -> nanobind::object { return to_py(member_of<Member>(record)); },
        [](Record& record, nanobind::handle value, const char* value_name) {
          member_of<Member>(record) = arg_as<MemberType<Member>>(value, value_name);
        },
        doc);
  }

  // A read/write attribute computed from the record: `read(const Record&)` returns a Python object;
  // `write(Record&, handle value, const char* value_name)` converts and stores, value_name naming the value in
  // its errors.
  template <class Read, class Write>
  RecordClass& property(const char* name, Read read, Write write, const char* doc = nullptr) {
    return read_write(
        name, [read](nanobind::handle self) -> nanobind::object { return RecordClass::read(self, read); }, write, doc);
  }

  // `field_rw` reading through nanobind's own caster, as cast_field does: the getter's rendered type names the
  // member's (`str`) where field_rw's renders `object`.
  template <auto Member>
  RecordClass& cast_field_rw(const char* name, const char* doc = nullptr) {
    return read_write(
        name, [](nanobind::handle self) { return read(self, [](const Record& r) { return member_of<Member>(r); }); },
        [](Record& record, nanobind::handle value, const char* value_name) {
          member_of<Member>(record) = arg_as<MemberType<Member>>(value, value_name);
        },
        doc);
  }

  // Copy and pickle refused (bridge::refuse_pickle).
  RecordClass& refuse_pickle() {
    bridge::refuse_pickle(*this);
    return *this;
  }

  // A read-only attribute computed from the record: `read(const Record&)` returns what nanobind casts (a
  // Python object, or a value whose caster the family includes); its type is the getter's rendered one.
  template <class Read>
  RecordClass& getter(const char* name, Read read, const char* doc = nullptr) {
    return attribute(name, std::move(read), doc);
  }

  // A method without arguments computed from the record, text signature "name(self)": `read(const Record&)`
  // returns what nanobind casts and may raise.
  template <class Read>
  RecordClass& method(const char* name, Read read, const char* doc = nullptr) {
    std::string signature = "def ";  // nanobind keeps a copy
    signature.append(name).append("(self)");
    auto call = [read](nanobind::handle self) { return RecordClass::read(self, read); };
    if (doc != nullptr) {
      this->def(name, call, nanobind::sig(signature.c_str()), doc);
    } else {
      this->def(name, call, nanobind::sig(signature.c_str()));
    }
    return *this;
  }

  // `name(self, args...)` computed from the record: `read(const Record&, args...)` returns what nanobind casts and
  // may raise; its parameters say how the arguments are converted (typed_call.h). `extra`: `args_first` when the
  // arguments are converted before the receiver is checked, one nb::arg per argument, then nb::sig and the doc.
  template <class Read, class First, class... Extra>
    requires(!std::convertible_to<First, const char*>)
  RecordClass& method(const char* name, Read read, const First& first, const Extra&... extra) {
    auto reach = [](nanobind::handle self, const auto& f) -> decltype(auto) { return RecordClass::read(self, f); };
    def_declared(*this, name, reach, std::move(read), first, extra...);
    return *this;
  }

  // `name(self, args...)` changing the record: `change(Record&, args...)` returns what nanobind casts (void: None),
  // under the exclusive borrow when the wrapper holds one; its parameters say how the arguments are converted
  // (typed_call.h), handles taking them as given. `extra`: one nb::arg per argument, then nb::sig and the doc.
  template <class Change, class... Extra>
  RecordClass& mutator(const char* name, Change change, const Extra&... extra) {
    auto reach = [](nanobind::handle self, const auto& f) -> decltype(auto) { return RecordClass::change(self, f); };
    def_declared(*this, name, reach, std::move(change), extra...);
    return *this;
  }

  // The same returning `self`, so calls chain (a builder's methods); `change` returns nothing.
  template <class Change, class... Extra>
  RecordClass& chain(const char* name, Change change, const Extra&... extra) {
    auto change_then_self = [](nanobind::handle self, const auto& f) -> nanobind::object {
      RecordClass::change(self, f);
      return nanobind::borrow(self);
    };
    def_declared(*this, name, change_then_self, std::move(change), extra...);
    return *this;
  }

  // `__eq__` and `__ne__` by the records' `==`: another type answers NotImplemented, before the receiver check.
  // Hashing stays as the class sets it.
  RecordClass& equality() {
    auto compare = [](bool want_equal) {
      return [want_equal](nanobind::handle self, nanobind::handle other) -> nanobind::object {
        if (!nanobind::isinstance<Py>(other)) return nanobind::borrow(Py_NotImplemented);
        return nanobind::bool_((of(self) == record_in(*nanobind::inst_ptr<Py>(other))) == want_equal);
      };
    };
    this->def("__eq__", compare(true), nanobind::arg("other").none());
    this->def("__ne__", compare(false), nanobind::arg("other").none());
    return *this;
  }

  // A special method without arguments (`__len__`, `__bool__`) computed by `read(const Record&)`.
  template <class Read>
  RecordClass& special(const char* name, Read read) {
    this->def(name, [read](nanobind::handle self) { return RecordClass::read(self, read); });
    return *this;
  }

  // `__repr__` from `text(const Record&)`, which returns a std::string.
  template <class Text>
  RecordClass& repr(Text text) {
    if constexpr (kNone == NoneReceiver::kTyped) {
      this->def("__repr__", [text](Py& self) { return read_instance(self, text); });
    } else {
      this->def("__repr__", [text](nanobind::handle self) { return read(self, text); });
    }
    return *this;
  }

  // `__str__` the same way, for classes whose str is not their repr's default.
  template <class Text>
  RecordClass& str(Text text) {
    this->def("__str__", [text](nanobind::handle self) { return read(self, text); });
    return *this;
  }

 private:
  // `f(Record&)` on the record of `self`, after the receiver check, under the exclusive borrow if it has one.
  template <class F>
  static decltype(auto) change(nanobind::handle self, const F& f) {
    Py& instance = receiver_of<Py>(self);
    if constexpr (BorrowedRecord<Py>) {
      ExclusiveBorrow borrow(flag_of(instance.borrow));
      return f(record_in(instance));
    } else {
      return f(record_in(instance));
    }
  }

  // `f(const Record&)` on the record of `self`, after the receiver check, under a shared borrow if it has one.
  template <class F>
  static decltype(auto) read(nanobind::handle self, const F& f) {
    return read_instance(receiver_of<Py>(self), f);
  }
  template <class F>
  static decltype(auto) read_instance(Py& instance, const F& f) {
    if constexpr (BorrowedRecord<Py>) {
      SharedBorrow borrow(flag_of(instance.borrow));
      return f(std::as_const(record_in(instance)));
    } else {
      return f(std::as_const(record_in(instance)));
    }
  }

  // A read/write attribute: `get(handle self)` as given, `write` under the exclusive borrow when there is one.
  template <class Get, class Write>
  RecordClass& read_write(const char* name, Get get, Write write, const char* doc) {
    const char* value_name = value_errors_name_ != nullptr ? value_errors_name_ : name;
    def_property(
        *this, name, get,
        [write, value_name](nanobind::handle self, nanobind::handle value) {
          Py& instance = receiver_of<Py>(self);
          if constexpr (BorrowedRecord<Py>) {
            ExclusiveBorrow borrow(flag_of(instance.borrow));
            write(record_in(instance), value, value_name);
          } else {
            write(record_in(instance), value, value_name);
          }
        },
        doc, value_parameter_);
    return *this;
  }

  const char* value_parameter_ = "value";
  const char* value_errors_name_ = "value";

  template <auto Member>
  using MemberType = std::remove_cvref_t<decltype(member_of<Member>(std::declval<Record&>()))>;

  // A read-only attribute giving `f(const Record&)`, its receiver taken as kNone says.
  template <class F>
  RecordClass& attribute(const char* name, F f, const char* doc) {
    if constexpr (kNone == NoneReceiver::kChecked) {
      def_getter(*this, name, [f](nanobind::handle self) { return read(self, f); }, doc);
    } else if constexpr (kNone == NoneReceiver::kRefused) {
      prop_ro(name, [f](nanobind::handle self) { return read(self, f); }, doc);
    } else {
      prop_ro(name, [f](Py& self) { return read_instance(self, f); }, doc);
    }
    return *this;
  }
  template <class Get>
  void prop_ro(const char* name, Get get, const char* doc) {
    if (doc != nullptr) {
      this->def_prop_ro(name, get, doc);
    } else {
      this->def_prop_ro(name, get);
    }
  }
};

}  // namespace travik::python::bridge
