#pragma once
// HandleClass<&Py::member>: a final class over a wrapper struct that shares one core object
// (`struct PyRedbCheckpointStore { std::shared_ptr<CheckpointStore> store; };`), whose asynchronous methods are
// declared one each: the receiver checked, the arguments converted on the calling thread (lock held), the
// operation run on the runtime holding its own reference to the core object (so it lives until the operation
// ends, whatever happens to the Python object), and the result converted on the caller's loop thread.

#include <nanobind/nanobind.h>

#include <concepts>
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

// Whether `start` takes the core and N handles, the arguments as given.
template <class Start, class Core, std::size_t N>
inline constexpr bool kHandleStart = []<std::size_t... I>(std::index_sequence<I...>) {
  return std::invocable<const Start&, const std::shared_ptr<Core>&, HandleAt<I>...>;
}(std::make_index_sequence<N>{});

// The argument names a typed start converts under (none for a start taking handles, so its closure is unchanged).
struct NoNames {};
template <class Start, class Core, std::size_t N, class... Extra>
auto start_names(const Extra&... extra) {
  if constexpr (kHandleStart<Start, Core, N>) {
    return NoNames{};
  } else {
    return arg_names(extra...);
  }
}

// `start(core, args...)`. A start whose parameters after the core are not all handles has its arguments converted
// as those parameters say (typed_call.h), in order, after the receiver check, named as `names` gives.
template <class Start, class Core, class Names, class... Args>
decltype(auto) start_with(const Start& start, const std::shared_ptr<Core>& core, [[maybe_unused]] const Names& names,
                          Args... args) {
  if constexpr (kHandleStart<Start, Core, sizeof...(Args)>) {
    return start(core, args...);
  } else {
    using Params = typename CallParams<Start>::type;
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      auto converted = convert_args<1, Params, I...>(names, {args...});
      return start(core, std::move(std::get<I>(converted))...);
    }(std::make_index_sequence<sizeof...(Args)>{});
  }
}

// The same for a constructor's `make(args...)`, which takes no core.
template <class Make, std::size_t N>
inline constexpr bool kHandleMake = []<std::size_t... I>(std::index_sequence<I...>) {
  return std::invocable<const Make&, HandleAt<I>...>;
}(std::make_index_sequence<N>{});

template <class Make, std::size_t N, class... Extra>
auto make_names(const Extra&... extra) {
  if constexpr (kHandleMake<Make, N>) {
    return NoNames{};
  } else {
    return arg_names(extra...);
  }
}

template <class Make, class Names, class... Args>
decltype(auto) make_with(const Make& make, [[maybe_unused]] const Names& names, Args... args) {
  if constexpr (kHandleMake<Make, sizeof...(Args)>) {
    return make(args...);
  } else {
    using Params = typename CallParams<Make>::type;
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      auto converted = convert_args<0, Params, I...>(names, {args...});
      return make(std::move(std::get<I>(converted))...);
    }(std::make_index_sequence<sizeof...(Args)>{});
  }
}

// Among an awaitable's annotations, before the nb::args: the caller's loop is looked up before the receiver is
// checked, so that with no loop running the call fails before it touches anything.
struct LoopFirst {};
inline constexpr LoopFirst loop_first{};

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

  // `name(self, args...)` returning an awaitable. `start(const std::shared_ptr<Core>&, nanobind::handle... args)`
  // converts the arguments and returns the native operation (`asio::awaitable<T>`), or its parameters say how
  // they are converted (start_with); `convert(T)` makes the Python result and may raise. `extra`: one nb::arg per
  // argument, then nb::sig and the doc.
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
    define_awaitable_on_caller(
        name, std::move(on_caller), [](const Core&) { return FirstStepOn::kWorker; }, std::move(start),
        std::move(convert), std::make_index_sequence<kArgCount<Extra...>>{}, extra...);
    return *this;
  }

  // awaitable_on_caller whose operation takes its first step where `first_step_on(const Core&) -> FirstStepOn` says
  // for that core: on the caller's thread for one whose first step only starts work that goes on elsewhere (a call
  // into a Python coroutine of the loop), with the rest on the caller's thread too only where every step is short.
  template <class OnCaller, class FirstStepOnCore, class Start, class Convert, class... Extra>
  HandleClass& awaitable_on_caller_from(const char* name, OnCaller on_caller, FirstStepOnCore first_step_on,
                                        Start start, Convert convert, const Extra&... extra) {
    define_awaitable_on_caller(name, std::move(on_caller), std::move(first_step_on), std::move(start),
                               std::move(convert), std::make_index_sequence<kArgCount<Extra...>>{}, extra...);
    return *this;
  }

  // `__init__(self, args...)`: `make(nanobind::handle... args)` converts the arguments (or its parameters say
  // how they are converted, make_with) and returns the core object as a `std::shared_ptr` (or what converts to one).
  // `extra`: nb::kw_only and one nb::arg per argument.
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
  template <class OnCaller, class FirstStepOnCore, class Start, class Convert, std::size_t... I, class... Extra>
  void define_awaitable_on_caller(const char* name, OnCaller on_caller, FirstStepOnCore first_step_on, Start start,
                                  Convert convert, std::index_sequence<I...>, const Extra&... extra) {
    auto names = start_names<Start, Core, sizeof...(I)>(extra...);
    this->def(
        name,
        [on_caller, first_step_on, start, convert, names](nanobind::handle self, HandleAt<I>... args) {
          std::shared_ptr<Core> core = of(self);
          auto operation = start_with(start, core, names, args...);
          CallerLoop caller = CallerLoop::current();
          auto wrapped = on_caller(caller, std::move(operation));
          const FirstStepOn where = first_step_on(std::as_const(*core));
          return to_python_awaitable_from(where, caller, holding(std::move(core), std::move(wrapped)), convert);
        },
        extra...);
  }

  template <class Make, std::size_t... I, class... Extra>
  void define_init(Make make, std::index_sequence<I...>, const Extra&... extra) {
    auto names = make_names<Make, sizeof...(I)>(extra...);
    this->def(
        "__init__",
        [make, names](Py* self, HandleAt<I>... args) {
          std::shared_ptr<Core> core = make_with(make, names, args...);
          Py* made = new (self) Py{};
          made->*Handle = std::move(core);
        },
        extra...);
  }

  template <class Start, class Convert, std::size_t... I, class... Extra>
  void define_awaitable_loop_first(const char* name, Start start, Convert convert, std::index_sequence<I...>,
                                   const Extra&... extra) {
    auto names = start_names<Start, Core, sizeof...(I)>(extra...);
    this->def(
        name,
        [start, convert, names](nanobind::handle self, HandleAt<I>... args) {
          CallerLoop caller = CallerLoop::current();
          std::shared_ptr<Core> core = of(self);
          auto operation = start_with(start, core, names, args...);
          return to_python_awaitable(caller, holding(std::move(core), std::move(operation)), convert);
        },
        extra...);
  }

  template <class Start, class Convert, std::size_t... I, class... Extra>
  void define_awaitable(const char* name, Start start, Convert convert, std::index_sequence<I...>,
                        const Extra&... extra) {
    auto names = start_names<Start, Core, sizeof...(I)>(extra...);
    this->def(
        name,
        [start, convert, names](nanobind::handle self, HandleAt<I>... args) {
          std::shared_ptr<Core> core = of(self);
          auto operation = start_with(start, core, names, args...);
          return to_python_awaitable(holding(std::move(core), std::move(operation)), convert);
        },
        extra...);
  }
};

}  // namespace travik::python::bridge
