#pragma once
// Declared methods whose parameters say how their arguments are converted (RecordClass, HandleClass): a
// nanobind::handle parameter takes its argument as given, a last nanobind::kwargs parameter the keyword
// arguments, and any other type is converted with arg_as under the name its nb::arg gives, in signature order.
// The receiver is reached first; with `args_first` the arguments are converted before it, for the classes whose
// texts report a bad argument ahead of a bad receiver.

#include <nanobind/nanobind.h>

#include <array>
#include <concepts>
#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

#include "python/bridge/arg_as.h"
#include "python/bridge/arg_count.h"

namespace travik::python::bridge {

struct ArgsFirst {};
inline constexpr ArgsFirst args_first{};

// The parameter types of a lambda or function, without references and const.
template <class F>
struct CallParams : CallParams<decltype(&F::operator())> {};
template <class C, class R, class... A>
struct CallParams<R (C::*)(A...) const> {
  using type = std::tuple<std::remove_cvref_t<A>...>;
};
template <class R, class... A>
struct CallParams<R (*)(A...)> {
  using type = std::tuple<std::remove_cvref_t<A>...>;
};

// A parameter with rules of its own, converted by `Convert(handle, const char* name)` in its place among the
// others: `Via<&event_arg> event`, read as `*event`.
template <auto Convert>
struct Via {
  static constexpr auto convert = Convert;
  decltype(Convert(nanobind::handle(), "")) value;
  auto& operator*() { return value; }
};
template <class T>
inline constexpr bool kVia = false;
template <auto Convert>
inline constexpr bool kVia<Via<Convert>> = true;

template <class T>
T param_as(nanobind::handle value, const char* name) {
  if constexpr (std::same_as<T, nanobind::handle>) {
    return value;
  } else if constexpr (kVia<T>) {
    return T{T::convert(value, name)};
  } else {
    return arg_as<T>(value, name);
  }
}

// `call(receiver, converted args..., rest...)`, `reach(self, f)` calling f with the receiver; `Params` are the
// call's parameter types, the receiver's first.
template <bool kArgsFirst, class Params, std::size_t... I, class Reach, class Call, class... Rest>
decltype(auto) call_converted(const Reach& reach, const Call& call, const std::array<const char*, sizeof...(I)>& names,
                              nanobind::handle self, const std::array<nanobind::handle, sizeof...(I)>& args,
                              Rest&... rest) {
  using Args = std::tuple<std::tuple_element_t<I + 1, Params>...>;
  if constexpr (kArgsFirst) {
    Args converted{param_as<std::tuple_element_t<I + 1, Params>>(args[I], names[I])...};  // braced: in order
    return reach(self, [&](auto&& receiver) -> decltype(auto) {
      return call(receiver, std::move(std::get<I>(converted))..., rest...);
    });
  } else {
    return reach(self, [&](auto&& receiver) -> decltype(auto) {
      Args converted{param_as<std::tuple_element_t<I + 1, Params>>(args[I], names[I])...};
      return call(receiver, std::move(std::get<I>(converted))..., rest...);
    });
  }
}

// Defines `name` on `cls`: `call(receiver, params...)` with its arguments converted as its parameter types say.
// `extra`: one nb::arg per parameter (nb::arg("kwargs") for a nanobind::kwargs one), or none when every parameter
// is a handle; then nb::sig and the doc.
template <bool kArgsFirst, class Cls, class Reach, class Call, class... Extra>
void def_typed(Cls& cls, const char* name, Reach reach, Call call, const Extra&... extra) {
  using Params = typename CallParams<Call>::type;
  constexpr std::size_t kParams = std::tuple_size_v<Params>;
  constexpr bool kKwargs = kParams > 1 && std::same_as<std::tuple_element_t<kParams - 1, Params>, nanobind::kwargs>;
  constexpr std::size_t kArgs = kParams - 1 - (kKwargs ? 1 : 0);
  constexpr std::size_t kNamed = kArgCount<Extra...>;
  static_assert(kNamed == kArgs + (kKwargs ? 1 : 0) || kNamed == 0, "one nb::arg per parameter, or none");
  std::array<const char*, kArgs> names{};
  if constexpr (kNamed != 0) {
    auto all = arg_names(extra...);
    for (std::size_t i = 0; i < kArgs; ++i) names[i] = all[i];
  } else {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      static_assert((std::same_as<std::tuple_element_t<I + 1, Params>, nanobind::handle> && ...),
                    "a converted parameter needs its nb::arg name");
    }(std::make_index_sequence<kArgs>{});
  }
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    if constexpr (kKwargs) {
      cls.def(
          name,
          [reach, call, names](nanobind::handle self, HandleAt<I>... args, nanobind::kwargs kwargs) {
            return call_converted<kArgsFirst, Params, I...>(reach, call, names, self, {args...}, kwargs);
          },
          extra...);
    } else {
      cls.def(
          name,
          [reach, call, names](nanobind::handle self, HandleAt<I>... args) {
            return call_converted<kArgsFirst, Params, I...>(reach, call, names, self, {args...});
          },
          extra...);
    }
  }(std::make_index_sequence<kArgs>{});
}

// def_typed, the arguments converted before the receiver when the annotations open with `args_first`.
template <class Cls, class Reach, class Call, class... Extra>
void def_declared(Cls& cls, const char* name, Reach reach, Call call, const Extra&... extra) {
  def_typed<false>(cls, name, std::move(reach), std::move(call), extra...);
}
template <class Cls, class Reach, class Call, class... Extra>
void def_declared(Cls& cls, const char* name, Reach reach, Call call, ArgsFirst, const Extra&... extra) {
  def_typed<true>(cls, name, std::move(reach), std::move(call), extra...);
}

}  // namespace travik::python::bridge
