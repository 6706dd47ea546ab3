#pragma once
// HandleClass<&Py::member>: a final class over a wrapper struct that shares one core object
// (`struct PyRedbCheckpointStore { std::shared_ptr<CheckpointStore> store; };`), whose asynchronous methods are
// declared one each: the receiver checked, the arguments converted on the calling thread (lock held), the
// operation run on the runtime holding its own reference to the core object (so it lives until the operation
// ends, whatever happens to the Python object), and the result converted on the caller's loop thread.

#include <nanobind/nanobind.h>

#include <cstddef>
#include <exception>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "python/bridge/arg_count.h"
#include "python/bridge/async_bridge.h"
#include "python/bridge/classes.h"
#include "python/bridge/instance.h"
#include "python/bridge/typed_call.h"

namespace travik::python::bridge {

// `operation` awaited while `core` is held.
template <class Core, class T>
asio::awaitable<T> holding(std::shared_ptr<Core> core, asio::awaitable<T> operation) {
  co_return co_await std::move(operation);
}

// Among an awaitable's annotations, before the nb::args: the caller's loop is looked up before the receiver is
// checked, so that with no loop running the call fails before it touches anything.
struct LoopFirst {};
inline constexpr LoopFirst loop_first{};

// `start(core, args...)` with the arguments converted as start's parameters after the core say (typed_call.h).
template <class Start, class Core, std::size_t... I>
[[gnu::always_inline]] inline auto start_with(const Start& start, const std::shared_ptr<Core>& core,
                                              const std::array<const char*, sizeof...(I)>& names,
                                              const std::array<nanobind::handle, sizeof...(I)>& args) {
  [[maybe_unused]] auto converted = convert_args<1, typename CallParams<Start>::type, I...>(names, args);
  return start(core, std::move(std::get<I>(converted))...);
}

template <auto Handle>
class HandleClass;

template <class Py, class Core, std::shared_ptr<Core> Py::*Handle>
class HandleClass<Handle> : public nanobind::class_<Py> {
 public:
  using Wrapper = Py;
  using CoreType = Core;  // for helpers shared by several classes

  // `doc` may open with "Name(args)\n--\n\n", which becomes the class's `__text_signature__`.
  HandleClass(nanobind::handle scope, const char* name, const char* doc)
      : nanobind::class_<Py>(scope, name, doc, nanobind::is_final()) {}
  // `__module__` becomes "builtins" when the declaration ends, as for every class (RecordClass says why).
  ~HandleClass() {
    if (std::uncaught_exceptions() == 0) finish_class(*this);
  }
  HandleClass(const HandleClass&) = delete;
  HandleClass& operator=(const HandleClass&) = delete;

  // The core object of `self`, after the receiver check.
  static std::shared_ptr<Core> of(nanobind::handle self) { return self_instance<Py>(self).*Handle; }

  // `name(self, args...)` returning an awaitable. `start(const std::shared_ptr<Core>&, args...)` returns the native
  // operation (`asio::awaitable<T>`), its parameters saying how the arguments are converted (typed_call.h);
  // `convert(T)` makes the Python result and may raise. `extra`: one nb::arg per argument, then nb::sig and the doc.
  // The operation starts later, on the runtime, so it must own its arguments: call a core method that takes
  // them by value; one taking a reference needs a coroutine of the family's that holds the value.
  template <class Start, class Convert, class... Extra>
  HandleClass& awaitable(const char* name, Start start, Convert convert, const Extra&... extra) {
    define_awaitable(name, std::move(start), std::move(convert), std::make_index_sequence<kArgCount<Extra...>>{},
                     extra...);
    return *this;
  }

  template <class Start, class Convert, class... Extra>
  HandleClass& awaitable(const char* name, Start start, Convert convert, LoopFirst, const Extra&... extra) {
    define_awaitable_loop_first(name, std::move(start), std::move(convert),
                                std::make_index_sequence<kArgCount<Extra...>>{}, extra...);
    return *this;
  }

  // The same for an operation that must know the caller's loop while it runs: once the arguments are converted,
  // `on_caller(CallerLoop, asio::awaitable<T>)` wraps the operation with the loop the result goes to.
  template <class OnCaller, class Start, class Convert, class... Extra>
  HandleClass& awaitable_on_caller(const char* name, OnCaller on_caller, Start start, Convert convert,
                                   const Extra&... extra) {
    define_awaitable_on_caller(name, std::move(on_caller), std::move(start), std::move(convert),
                               std::make_index_sequence<kArgCount<Extra...>>{}, extra...);
    return *this;
  }

  // `__init__(self, args...)`: `make(args...)`, its parameters saying how the arguments are converted, returns the
  // core object as a `std::shared_ptr` (or what converts to one). `extra`: nb::kw_only and one nb::arg per argument.
  template <class Make, class... Extra>
  HandleClass& init(Make make, const Extra&... extra) {
    define_init(std::move(make), std::make_index_sequence<kArgCount<Extra...>>{}, extra...);
    return *this;
  }

  // `name(self, args...)`, a plain method: `call(const std::shared_ptr<Core>&, args...)` returns what nanobind
  // casts; its parameters say how the arguments are converted (typed_call.h), handles taking them as given.
  // `extra`: `args_first` when the arguments are converted before the receiver is checked, one nb::arg per
  // argument, then nb::sig and the doc.
  template <class Call, class... Extra>
  HandleClass& method(const char* name, Call call, const Extra&... extra) {
    auto reach = [](nanobind::handle self, const auto& f) -> decltype(auto) { return f(of(self)); };
    def_declared(*this, name, reach, std::move(call), extra...);
    return *this;
  }

  // A read-only attribute computed from the core object: `read(const Core&)` returns what nanobind casts.
  template <class Read>
  HandleClass& getter(const char* name, Read read, const char* doc = nullptr) {
    def_getter(*this, name, [read](nanobind::handle self) { return read(std::as_const(*of(self))); }, doc);
    return *this;
  }

  // `__repr__` (and `str`: `__str__`) from `text(const Core&)`, which returns a std::string.
  template <class Text>
  HandleClass& repr(Text text) {
    this->def("__repr__", [text](nanobind::handle self) { return text(std::as_const(*of(self))); });
    return *this;
  }
  // `__repr__` giving one fixed text, after the receiver check.
  HandleClass& fixed_repr(const char* text) {
    this->def("__repr__", [text](nanobind::handle self) {
      (void)self_instance<Py>(self);
      return nanobind::str(text);
    });
    return *this;
  }
  template <class Text>
  HandleClass& str(Text text) {
    this->def("__str__", [text](nanobind::handle self) { return text(std::as_const(*of(self))); });
    return *this;
  }

 private:
  template <class OnCaller, class Start, class Convert, std::size_t... I, class... Extra>
  void define_awaitable_on_caller(const char* name, OnCaller on_caller, Start start, Convert convert,
                                  std::index_sequence<I...>, const Extra&... extra) {
    this->def(
        name,
        [on_caller, start, convert, names = arg_names(extra...)](nanobind::handle self, HandleAt<I>... args) {
          std::shared_ptr<Core> core = of(self);
          auto operation = start_with<Start, Core, I...>(start, core, names, {args...});
          CallerLoop caller = CallerLoop::current();
          auto wrapped = on_caller(caller, std::move(operation));
          return to_python_awaitable(caller, holding(std::move(core), std::move(wrapped)), convert);
        },
        extra...);
  }

  template <class Make, std::size_t... I, class... Extra>
  void define_init(Make make, std::index_sequence<I...>, const Extra&... extra) {
    this->def(
        "__init__",
        [make, names = arg_names(extra...)](Py* self, HandleAt<I>... args) {
          [[maybe_unused]] auto converted = convert_args<0, typename CallParams<Make>::type, I...>(names, {args...});
          std::shared_ptr<Core> core = make(std::move(std::get<I>(converted))...);
          Py* made = new (self) Py{};
          made->*Handle = std::move(core);
        },
        extra...);
  }

  template <class Start, class Convert, std::size_t... I, class... Extra>
  void define_awaitable_loop_first(const char* name, Start start, Convert convert, std::index_sequence<I...>,
                                   const Extra&... extra) {
    this->def(
        name,
        [start, convert, names = arg_names(extra...)](nanobind::handle self, HandleAt<I>... args) {
          CallerLoop caller = CallerLoop::current();
          std::shared_ptr<Core> core = of(self);
          auto operation = start_with<Start, Core, I...>(start, core, names, {args...});
          return to_python_awaitable(caller, holding(std::move(core), std::move(operation)), convert);
        },
        extra...);
  }

  template <class Start, class Convert, std::size_t... I, class... Extra>
  void define_awaitable(const char* name, Start start, Convert convert, std::index_sequence<I...>,
                        const Extra&... extra) {
    this->def(
        name,
        [start, convert, names = arg_names(extra...)](nanobind::handle self, HandleAt<I>... args) {
          std::shared_ptr<Core> core = of(self);
          auto operation = start_with<Start, Core, I...>(start, core, names, {args...});
          return to_python_awaitable(holding(std::move(core), std::move(operation)), convert);
        },
        extra...);
  }
};

}  // namespace travik::python::bridge
