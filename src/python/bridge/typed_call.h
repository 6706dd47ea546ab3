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
[[gnu::always_inline]] inline T param_as(nanobind::handle value, const char* name) {
  if constexpr (std::same_as<T, nanobind::handle>) {
    return value;
  } else if constexpr (kVia<T>) {
    return T{T::convert(value, name)};
  } else {
    return arg_as<T>(value, name);
  }
}

// The arguments `args`, converted in order as parameters kFirst onwards of `Params` say.
template <std::size_t kFirst, class Params, std::size_t... I>
[[gnu::always_inline]] inline auto convert_args(const std::array<const char*, sizeof...(I)>& names,
                                                const std::array<nanobind::handle, sizeof...(I)>& args) {
  // Braced: evaluated in order.
  return std::tuple<std::tuple_element_t<I + kFirst, Params>...>{
      param_as<std::tuple_element_t<I + kFirst, Params>>(args[I], names[I])...};
}

// `call(receiver, converted args..., rest...)`, `reach(self, f)` calling f with the receiver; `Params` are the
// call's parameter types, the receiver's first.
template <bool kArgsFirst, class Params, std::size_t... I, class Reach, class Call, class... Rest>
[[gnu::always_inline]] inline decltype(auto) call_converted(const Reach& reach, const Call& call,
                                                            const std::array<const char*, sizeof...(I)>& names,
                                                            nanobind::handle self,
                                                            const std::array<nanobind::handle, sizeof...(I)>& args,
                                                            Rest&... rest) {
  if constexpr (kArgsFirst) {
    [[maybe_unused]] auto converted = convert_args<1, Params, I...>(names, args);
    return reach(self, [&](auto&& receiver) -> decltype(auto) {
      return call(receiver, std::move(std::get<I>(converted))..., rest...);
    });
  } else {
    return reach(self, [&](auto&& receiver) -> decltype(auto) {
      [[maybe_unused]] auto converted = convert_args<1, Params, I...>(names, args);
      return call(receiver, std::move(std::get<I>(converted))..., rest...);
    });
  }
}

// What a declaration's call takes after its first kFirst parameters: kArgs converted arguments, then the keyword
// arguments when kKwargs; `names(extra...)` their names from the annotations.
template <class Call, std::size_t kFirst>
struct TypedShape {
  using Params = typename CallParams<Call>::type;
  static constexpr std::size_t kParams = std::tuple_size_v<Params>;
  static constexpr bool kKwargs =
      kParams > kFirst&& std::same_as<std::tuple_element_t<kParams - 1, Params>, nanobind::kwargs>;
  static constexpr std::size_t kArgs = kParams - kFirst - (kKwargs ? 1 : 0);

  template <class... Extra>
  static std::array<const char*, kArgs> names(const Extra&... extra) {
    constexpr std::size_t kNamed = kArgCount<Extra...>;
    static_assert(kNamed == kArgs + (kKwargs ? 1 : 0) || kNamed == 0, "one nb::arg per parameter, or none");
    std::array<const char*, kArgs> out{};
    if constexpr (kNamed != 0) {
      auto all = arg_names(extra...);
      for (std::size_t i = 0; i < kArgs; ++i) out[i] = all[i];
    } else {
      [&]<std::size_t... I>(std::index_sequence<I...>) {
        static_assert((std::same_as<std::tuple_element_t<I + kFirst, Params>, nanobind::handle> && ...),
                      "a converted parameter needs its nb::arg name");
      }(std::make_index_sequence<kArgs>{});
    }
    return out;
  }
};

// Defines `name` on `cls`: `call(receiver, params...)` with its arguments converted as its parameter types say.
// `extra`: one nb::arg per parameter (nb::arg("kwargs") for a nanobind::kwargs one), or none when every parameter
// is a handle; then nb::sig and the doc.
template <bool kArgsFirst, class Cls, class Reach, class Call, class... Extra>
void def_typed(Cls& cls, const char* name, Reach reach, Call call, const Extra&... extra) {
  using Shape = TypedShape<Call, 1>;
  using Params = typename Shape::Params;
  auto names = Shape::names(extra...);
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    if constexpr (Shape::kKwargs) {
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
  }(std::make_index_sequence<Shape::kArgs>{});
}

// A module function (`scope` a module) or a static method (`scope` a class) declared the same way:
// `call(params...)`, its arguments converted in order as its parameter types say.
template <class Scope, class Call, class... Extra>
void def_function(Scope& scope, const char* name, Call call, const Extra&... extra) {
  using Shape = TypedShape<Call, 0>;
  static_assert(!Shape::kKwargs, "a declared function takes no keyword arguments");
  using Params = typename Shape::Params;
  auto names = Shape::names(extra...);
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    auto function = [call, names](HandleAt<I>... args) {
      [[maybe_unused]] auto converted = convert_args<0, Params, I...>(names, {args...});
      return call(std::move(std::get<I>(converted))...);
    };
    if constexpr (std::derived_from<Scope, nanobind::module_>) {
      scope.def(name, function, extra...);
    } else {
      scope.def_static(name, function, extra...);
    }
  }(std::make_index_sequence<Shape::kArgs>{});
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
