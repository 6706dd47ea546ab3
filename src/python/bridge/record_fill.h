#pragma once
// The member specs of RecordClass::init and def_record_factory (record_class.h): a pointer to member, a Nested path,
// a Converted member with rules of its own, and the Later and Staged members whose conversion (or part of it) waits
// until the others are converted; fill_record fills a record from one argument per spec in that order.

#include <nanobind/nanobind.h>

#include <array>
#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

#include "python/bridge/arg_as.h"
#include "python/bridge/arg_count.h"

namespace travik::python::bridge {

// An init member converted by `Convert(handle, const char* name)` instead of arg_as, for a value with rules of
// its own: `init<&R::prompt, Converted<&R::parameters, &parameters_arg>{}>(...)`.
template <auto Member, auto Convert>
struct Converted {
  static constexpr auto kMember = Member;
  static constexpr auto kConvert = Convert;
};

// A member of a record inside the record, for init, field and field_rw where the attribute reads one level
// down: `field<Nested<&UsageEvent::tokens, &TokenUsage::prompt_tokens>{}>("prompt_tokens")`.
template <auto... Path>
struct Nested {};

// The member `Member` (a pointer to member or a Nested path) of `record`, as an lvalue.
template <auto First, auto... Rest, class R>
decltype(auto) follow_member(R& record) {
  if constexpr (sizeof...(Rest) == 0) {
    return (record.*First);
  } else {
    return follow_member<Rest...>(record.*First);
  }
}
template <auto... Path, class R>
decltype(auto) follow_path(Nested<Path...>, R& record) {
  return follow_member<Path...>(record);
}
template <auto Member, class R>
decltype(auto) member_of(R& record) {
  if constexpr (std::is_member_pointer_v<decltype(Member)>) {
    return (record.*Member);
  } else {
    return follow_path(Member, record);
  }
}

// The member of `record` that `Spec` names (a pointer to member, a Nested path or a Converted), filled from
// its argument with arg_as or the Converted's own conversion; `name` names the argument in errors.
template <auto Spec, class Record>
void fill_member(Record& record, nanobind::handle value, const char* name) {
  using S = decltype(Spec);
  if constexpr (requires {
                  S::kMember;
                  S::kConvert;
                }) {
    member_of<S::kMember>(record) = S::kConvert(value, name);
  } else {
    member_of<Spec>(record) = arg_as<std::remove_cvref_t<decltype(member_of<Spec>(record))>>(value, name);
  }
}

template <auto Member>
using HandleFor = nanobind::handle;

// An init member converted after every other one (the Later ones in the order listed), for a class whose texts
// report a bad value of it only once the others are known good: `Later<Converted<&R::input, &json_arg>{}>{}`.
template <auto Spec>
struct Later {};

// An init member converted in two steps: `Check(handle, const char* name)` in signature order, then
// `Finish(checked)` after every other member, for a value whose type is refused in order but whose value is
// refused last: `Staged<&R::timeout, &arg_opt_f64, &opt_duration>{}`.
template <auto Member, auto Check, auto Finish>
struct Staged {};

// How a spec fills its member in two passes: `first(record, value, name)` in signature order returns what
// `second(record, pending)` needs once every spec's first pass is done. An ordinary spec fills its member at once.
struct Filled {};
template <auto Spec, class S = std::remove_cvref_t<decltype(Spec)>>
struct Passes {
  template <class Record>
  [[gnu::always_inline]] static Filled first(Record& record, nanobind::handle value, const char* name) {
    fill_member<Spec>(record, value, name);
    return {};
  }
  template <class Record>
  [[gnu::always_inline]] static void second(Record&, Filled) {}
};

struct PendingArgument {
  nanobind::handle value;  // borrowed: the call's arguments outlive the fill
  const char* name;
};
template <auto Spec, auto Inner>
struct Passes<Spec, Later<Inner>> {
  template <class Record>
  [[gnu::always_inline]] static PendingArgument first(Record&, nanobind::handle value, const char* name) {
    return {value, name};
  }
  template <class Record>
  [[gnu::always_inline]] static void second(Record& record, const PendingArgument& pending) {
    fill_member<Inner>(record, pending.value, pending.name);
  }
};

template <auto Spec, auto Member, auto Check, auto Finish>
struct Passes<Spec, Staged<Member, Check, Finish>> {
  template <class Record>
  [[gnu::always_inline]] static auto first(Record&, nanobind::handle value, const char* name) {
    return Check(value, name);
  }
  template <class Record, class Checked>
  [[gnu::always_inline]] static void second(Record& record, Checked& checked) {
    member_of<Member>(record) = Finish(std::move(checked));
  }
};

// `record` filled from `values`, one per spec, named by `names` in errors: every spec in order, then the Later
// members and the Staged ones' second steps, again in order.
template <auto... Specs, class Record>
[[gnu::always_inline]] inline void fill_record(Record& record, const std::array<const char*, sizeof...(Specs)>& names,
                                               const std::array<nanobind::handle, sizeof...(Specs)>& values) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    std::tuple pending{Passes<Specs>::first(record, values[I], names[I])...};  // braced: evaluated left to right
    (Passes<Specs>::second(record, std::get<I>(pending)), ...);
  }(std::make_index_sequence<sizeof...(Specs)>{});
}

}  // namespace travik::python::bridge
