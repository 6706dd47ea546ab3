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
#include "python/bridge/new_instance.h"
#include "python/bridge/record_class.h"
#include "python/families.h"

namespace nb = nanobind;

namespace travik::python::decorators {

namespace {

using llm::decorators::CacheStrategy;

// Python names of the members, read when the enum class is built. The repr of CacheConfig takes
// its text from cache_strategy_name and not from this table, so a renamed member has to be
// followed up there too.
constexpr std::array<const char*, 4> kStrategyNames = {"Off", "ContentHash", "AnthropicEphemeral", "Auto"};

// The four members, made once; every read of a strategy hands out one of these very objects.
using StrategyClass = bridge::EnumClass<&PyCacheStrategy::value>;

// Because the shared member is returned, `config.strategy is CacheStrategy.Auto` holds after a
// read, not just `==`.
nb::object strategy_object(CacheStrategy strategy) { return StrategyClass::member(strategy); }

void register_strategy(nb::module_& m) {
  StrategyClass cls(m, "CacheStrategy", nullptr, kStrategyNames);
  cls.attr("__doc__") = "";
  // Members compare by value with each other and with ints; anything else is left to Python's fallback.
  cls.def_repr().def_int().def_equality(bridge::EnumEquality::kInt).def_no_hash().refuse_construction();
  bridge::finish_class(cls);
  cls.add_members();
}

// The setters name their value `v`; a failed conversion leaves the record as it was.
void register_retry_config(nb::module_& m) {
  using R = retry::RetryConfig;
  // The defaults stand in this signature text and again in the nb::arg values below, while
  // retry_config_arg(None) takes them from RetryConfig{} itself. A changed default has to be
  // changed in all three places.
  bridge::RecordClass<PyRetryConfig> cls(
      m, "RetryConfig",
      "RetryConfig(*, max_retries=3, initial_delay_ms=1000, max_delay_ms=30000, honor_retry_after=True, "
      "jitter=True)\n--\n\n");
  cls.setter_value("v");
  // kw_only comes first, so RetryConfig(5) is refused and RetryConfig(max_retries=5) is needed.
  // The field list and the nb::arg list pair up by position and must keep the same order.
  cls.init_rw<&R::max_retries, &R::initial_delay_ms, &R::max_delay_ms, &R::honor_retry_after, &R::jitter>(
      nb::kw_only(), nb::arg("max_retries").none() = 3, nb::arg("initial_delay_ms").none() = 1000,
      nb::arg("max_delay_ms").none() = 30000, nb::arg("honor_retry_after").none() = true,
      nb::arg("jitter").none() = true);
  // honor_retry_after and jitter are left out, so RetryConfig(jitter=False) prints exactly like
  // RetryConfig().
  cls.repr([](const R& r) {
    return fmt::format("RetryConfig(max_retries={}, initial_delay_ms={}, max_delay_ms={})", r.max_retries,
                       r.initial_delay_ms, r.max_delay_ms);
  });
}

// The constructor's `strategy`: None for the default, ContentHash.
llm::decorators::CacheStrategy strategy_or_default(nb::handle value, const char* name) {
  // Read from a default-made record, so the constructor follows the struct if its default strategy
  // changes.
  if (value.is_none()) return llm::decorators::CacheConfig{}.strategy;
  return bridge::arg_instance<PyCacheStrategy>(value, name).value;
}

void register_cache_config(nb::module_& m) {
  using R = llm::decorators::CacheConfig;
  bridge::RecordClass<PyCacheConfig> cls(m, "CacheConfig",
                                         "CacheConfig(*, strategy=None, ttl_seconds=300, max_entries=1000)\n--\n\n");
  // Converted sends `strategy` through strategy_or_default, which is what lets None stand for the
  // default; the two numbers go to their fields directly.
  cls.init<bridge::Converted<&R::strategy, &strategy_or_default>{}, &R::ttl_seconds, &R::max_entries>(
      nb::kw_only(), nb::arg("strategy").none() = nb::none(), nb::arg("ttl_seconds").none() = 300,
      nb::arg("max_entries").none() = 1000);
  cls.setter_value("v")
      .property(
          "strategy", [](const R& r) { return strategy_object(r.strategy); },
          [](R& r, nb::handle v, const char* name) {
            // Unlike the constructor, the setter has no default to fall back on: `config.strategy
            // = None` raises. The conversion comes before the assignment, so a refused value
            // leaves the old strategy in place.
            r.strategy = bridge::arg_instance<PyCacheStrategy>(v, name).value;
          })
      .field_rw<&R::ttl_seconds>("ttl_seconds")
      .field_rw<&R::max_entries>("max_entries");
  cls.repr([](const R& r) {
    return fmt::format("CacheConfig(strategy={}, ttl_seconds={}, max_entries={})",
                       llm::decorators::cache_strategy_name(r.strategy), r.ttl_seconds, r.max_entries);
  });
}

}  // namespace

retry::RetryConfig retry_config_arg(nb::handle value, const char* argument) {
  if (value.is_none()) return retry::RetryConfig{};
  return bridge::arg_instance<PyRetryConfig>(value, argument).record;
}

// No test for None here: it reaches arg_instance and is refused like any other object that is not
// a RetryConfig.
retry::RetryConfig retry_config_required(nb::handle value, const char* argument) {
  return bridge::arg_instance<PyRetryConfig>(value, argument).record;
}

llm::decorators::CacheConfig cache_config_arg(nb::handle value, const char* argument) {
  if (value.is_none()) return llm::decorators::CacheConfig{};
  return bridge::arg_instance<PyCacheConfig>(value, argument).record;
}

nb::object retry_config_to_py(const retry::RetryConfig& record) { return bridge::new_instance(PyRetryConfig{record}); }

void register_configs(nb::module_& m) {
  register_strategy(m);
  register_retry_config(m);
  register_cache_config(m);
}

}  // namespace travik::python::decorators
