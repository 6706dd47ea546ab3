#pragma once
// BaseClass<Tag>: a stateless base that Python code subclasses to provide an interface (Tool, MemoryStore,
// CheckpointStore, ...). Made with no arguments (arguments refused, also for a subclass without a `__new__`),
// open for subclassing, `__module__` "builtins" when the declaration ends. Its methods are the interface; the
// base's own raise NotImplementedError("subclass must override name()").

#include <nanobind/nanobind.h>

#include <cstddef>
#include <exception>
#include <string>
#include <utility>

#include "python/bridge/arg_count.h"
#include "python/bridge/classes.h"
#include "python/bridge/errors.h"

namespace travik::python::bridge {

template <class Tag>
class BaseClass : public nanobind::class_<Tag> {
 public:
  // `doc` opens with "Name()\n--\n\n".
  BaseClass(nanobind::handle scope, const char* name, const char* doc) : nanobind::class_<Tag>(scope, name, doc) {
    this->def(nanobind::init<>());
    refuse_constructor_arguments(*this);
  }
  ~BaseClass() {
    if (std::uncaught_exceptions() == 0) finish_class(*this);
  }
  BaseClass(const BaseClass&) = delete;
  BaseClass& operator=(const BaseClass&) = delete;

  // `name(self, params...)`: the arguments taken as any object, then NotImplementedError. `extra`: one nb::arg
  // per parameter, then nb::sig and the doc (both literals: nanobind keeps pointing at them).
  template <class... Extra>
  BaseClass& abstract(const char* name, const Extra&... extra) {
    return abstract_checked(name, [](auto...) {}, extra...);
  }

  // The same, `check(nb::handle... args)` first converting the arguments as the method's callers pass them, so
  // a bad argument raises the same error from the base as from the library's own classes.
  template <class Check, class... Extra>
  BaseClass& abstract_checked(const char* name, Check check, const Extra&... extra) {
    define_abstract(name, std::move(check), std::make_index_sequence<kArgCount<Extra...>>{}, extra...);
    return *this;
  }

 private:
  template <class Check, std::size_t... I, class... Extra>
  void define_abstract(const char* name, Check check, std::index_sequence<I...>, const Extra&... extra) {
    this->def(
        name,
        [check, text = "subclass must override " + std::string(name) + "()"](nanobind::handle,
                                                                             HandleAt<I>... args) -> nanobind::object {
          check(args...);
          raise_not_implemented(text);
        },
        extra...);
  }
};

}  // namespace travik::python::bridge
