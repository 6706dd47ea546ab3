// The retry and cache configuration classes and the CacheStrategy enum.
#include "python/decorators/configs.h"

#include <nanobind/stl/string.h>

#include <fmt/format.h>

#include <array>
#include <string_view>

#include "python/bridge/args.h"
#include "python/bridge/classes.h"
#include "python/bridge/enum_class.h"
#include "python/bridge/instance.h"
#include "python/families.h"

namespace nb = nanobind;

namespace travik::python::decorators {

namespace {

using llm::decorators::CacheStrategy;

constexpr std::array<const char*, 4> kStrategyNames = {"Off", "ContentHash", "AnthropicEphemeral", "Auto"};

// The four members, made once; every read of a strategy hands out one of these very objects.
using StrategyClass = bridge::EnumClass<&PyCacheStrategy::value>;

nb::object strategy_object(CacheStrategy strategy) { return StrategyClass::member(strategy); }

// A read/write attribute whose setter names its value `v`; a failed conversion leaves the record as it was.
template <class Py, class Read, class Write>
void def_field(nb::class_<Py>& cls, const char* name, Read read, Write write) {
  bridge::def_property(
      cls, name, [read](nb::handle self) -> nb::object { return read(bridge::self_instance<Py>(self).record); },
      [write](nb::handle self, nb::handle value) { write(bridge::self_instance<Py>(self).record, value); }, nullptr,
      "v");
}

template <class Py>
nb::object new_instance(auto record) {
  nb::object object = nb::inst_alloc(nb::type<Py>());
  new (nb::inst_ptr<Py>(object)) Py{std::move(record)};
  nb::inst_mark_ready(object);
  return object;
}

void register_strategy(nb::module_& m) {
  StrategyClass cls(m, "CacheStrategy", nullptr, kStrategyNames);
  cls.attr("__doc__") = "";
  // Members compare by value with each other and with ints; anything else is left to Python's fallback.
  cls.def_repr().def_int().def_equality(bridge::EnumEquality::kInt).def_no_hash().refuse_construction();
  bridge::finish_class(cls);
  cls.add_members();
}

void register_retry_config(nb::module_& m) {
  using R = llm::RetryConfig;
  nb::class_<PyRetryConfig> cls(
      m, "RetryConfig", nb::is_final(),
      "RetryConfig(*, max_retries=3, initial_delay_ms=1000, max_delay_ms=30000, honor_retry_after=True, "
      "jitter=True)\n--\n\n");
  cls.def(
      "__init__",
      [](PyRetryConfig* self, nb::handle max_retries, nb::handle initial_delay_ms, nb::handle max_delay_ms,
         nb::handle honor_retry_after, nb::handle jitter) {
        R record{bridge::arg_u32(max_retries, "max_retries"), bridge::arg_u64(initial_delay_ms, "initial_delay_ms"),
                 bridge::arg_u64(max_delay_ms, "max_delay_ms"),
                 bridge::arg_bool(honor_retry_after, "honor_retry_after"), bridge::arg_bool(jitter, "jitter")};
        new (self) PyRetryConfig{record};
      },
      nb::kw_only(), nb::arg("max_retries").none() = 3, nb::arg("initial_delay_ms").none() = 1000,
      nb::arg("max_delay_ms").none() = 30000, nb::arg("honor_retry_after").none() = true,
      nb::arg("jitter").none() = true);
  def_field(
      cls, "max_retries", [](const R& r) -> nb::object { return nb::int_(r.max_retries); },
      [](R& r, nb::handle v) { r.max_retries = bridge::arg_u32(v, "v"); });
  def_field(
      cls, "initial_delay_ms", [](const R& r) -> nb::object { return nb::int_(r.initial_delay_ms); },
      [](R& r, nb::handle v) { r.initial_delay_ms = bridge::arg_u64(v, "v"); });
  def_field(
      cls, "max_delay_ms", [](const R& r) -> nb::object { return nb::int_(r.max_delay_ms); },
      [](R& r, nb::handle v) { r.max_delay_ms = bridge::arg_u64(v, "v"); });
  def_field(
      cls, "honor_retry_after", [](const R& r) -> nb::object { return nb::bool_(r.honor_retry_after); },
      [](R& r, nb::handle v) { r.honor_retry_after = bridge::arg_bool(v, "v"); });
  def_field(
      cls, "jitter", [](const R& r) -> nb::object { return nb::bool_(r.jitter); },
      [](R& r, nb::handle v) { r.jitter = bridge::arg_bool(v, "v"); });
  cls.def("__repr__", [](nb::handle self) {
    const R& r = bridge::self_instance<PyRetryConfig>(self).record;
    return fmt::format("RetryConfig(max_retries={}, initial_delay_ms={}, max_delay_ms={})", r.max_retries,
                       r.initial_delay_ms, r.max_delay_ms);
  });
  bridge::finish_class(cls);
}

void register_cache_config(nb::module_& m) {
  using R = llm::decorators::CacheConfig;
  nb::class_<PyCacheConfig> cls(m, "CacheConfig", nb::is_final(),
                                "CacheConfig(*, strategy=None, ttl_seconds=300, max_entries=1000)\n--\n\n");
  cls.def(
      "__init__",
      [](PyCacheConfig* self, nb::handle strategy, nb::handle ttl_seconds, nb::handle max_entries) {
        R record;
        if (!strategy.is_none()) record.strategy = bridge::arg_instance<PyCacheStrategy>(strategy, "strategy").value;
        record.ttl_seconds = bridge::arg_u64(ttl_seconds, "ttl_seconds");
        record.max_entries = bridge::arg_u64(max_entries, "max_entries");
        new (self) PyCacheConfig{record};
      },
      nb::kw_only(), nb::arg("strategy").none() = nb::none(), nb::arg("ttl_seconds").none() = 300,
      nb::arg("max_entries").none() = 1000);
  def_field(
      cls, "strategy", [](const R& r) { return strategy_object(r.strategy); },
      [](R& r, nb::handle v) { r.strategy = bridge::arg_instance<PyCacheStrategy>(v, "v").value; });
  def_field(
      cls, "ttl_seconds", [](const R& r) -> nb::object { return nb::int_(r.ttl_seconds); },
      [](R& r, nb::handle v) { r.ttl_seconds = bridge::arg_u64(v, "v"); });
  def_field(
      cls, "max_entries", [](const R& r) -> nb::object { return nb::int_(r.max_entries); },
      [](R& r, nb::handle v) { r.max_entries = bridge::arg_u64(v, "v"); });
  cls.def("__repr__", [](nb::handle self) {
    const R& r = bridge::self_instance<PyCacheConfig>(self).record;
    return fmt::format("CacheConfig(strategy={}, ttl_seconds={}, max_entries={})",
                       llm::decorators::cache_strategy_name(r.strategy), r.ttl_seconds, r.max_entries);
  });
  bridge::finish_class(cls);
}

}  // namespace

llm::RetryConfig retry_config_arg(nb::handle value, const char* argument) {
  if (value.is_none()) return llm::RetryConfig{};
  return bridge::arg_instance<PyRetryConfig>(value, argument).record;
}

llm::RetryConfig retry_config_required(nb::handle value, const char* argument) {
  return bridge::arg_instance<PyRetryConfig>(value, argument).record;
}

llm::decorators::CacheConfig cache_config_arg(nb::handle value, const char* argument) {
  if (value.is_none()) return llm::decorators::CacheConfig{};
  return bridge::arg_instance<PyCacheConfig>(value, argument).record;
}

nb::object retry_config_to_py(const llm::RetryConfig& record) { return new_instance<PyRetryConfig>(record); }

void register_configs(nb::module_& m) {
  register_strategy(m);
  register_retry_config(m);
  register_cache_config(m);
}

}  // namespace travik::python::decorators
