// RetryConfig: keyword-only construction, a read/write property per field and a repr of the three numbers.
#include "python/providers/retry_config.h"

#include <nanobind/stl/string.h>

#include <fmt/format.h>

#include "python/bridge/args.h"
#include "python/bridge/classes.h"
#include "python/bridge/instance.h"
#include "python/families.h"
#include "python/providers/remote_families.h"

namespace nb = nanobind;

namespace travik::python::providers {

namespace {

using Record = llm::RetryConfig;

// A read/write property over one field; the setter converts with the constructor's rules and takes the
// object's exclusive borrow while it stores.
template <class Read, class Write>
void def_field(nb::class_<PyRetryConfig>& cls, const char* name, Read read, Write write) {
  nb::object fget = nb::cpp_function(
      [read](nb::handle self) -> nb::object {
        PyRetryConfig& config = bridge::self_instance<PyRetryConfig>(self);
        bridge::SharedBorrow borrow(config.borrow);
        return read(config.record);
      },
      nb::arg("self").none());
  nb::object fset = nb::cpp_function(
      [write](nb::handle self, nb::handle value) {
        PyRetryConfig& config = bridge::self_instance<PyRetryConfig>(self);
        bridge::ExclusiveBorrow borrow(config.borrow);
        write(config.record, value);
      },
      nb::arg("self").none(), nb::arg("value").none());
  static nb::handle property_type = nb::handle(reinterpret_cast<PyObject*>(&PyProperty_Type));
  nb::object property = property_type(fget, fset, nb::none(), nb::none());
  property.attr("__doc__") = nb::none();
  cls.attr(name) = property;
}

}  // namespace

llm::RetryConfig retry_config_arg(nb::handle value, const char* name) {
  PyRetryConfig& config = bridge::arg_instance<PyRetryConfig>(value, name);
  bridge::SharedBorrow borrow(config.borrow);
  return config.record;
}

void register_retry_config(nb::module_& m) {
  nb::class_<PyRetryConfig> cls(m, "RetryConfig", nb::is_final(),
                                "RetryConfig(*, max_retries=3, initial_delay_ms=1000, max_delay_ms=30000, "
                                "honor_retry_after=True, jitter=True)\n--\n\n");
  cls.def(
      "__init__",
      [](PyRetryConfig* self, nb::handle max_retries, nb::handle initial_delay_ms, nb::handle max_delay_ms,
         nb::handle honor_retry_after, nb::handle jitter) {
        Record record;
        record.max_retries = bridge::arg_u32(max_retries, "max_retries");
        record.initial_delay_ms = bridge::arg_u64(initial_delay_ms, "initial_delay_ms");
        record.max_delay_ms = bridge::arg_u64(max_delay_ms, "max_delay_ms");
        record.honor_retry_after = bridge::arg_bool(honor_retry_after, "honor_retry_after");
        record.jitter = bridge::arg_bool(jitter, "jitter");
        new (self) PyRetryConfig{record};
      },
      nb::kw_only(), nb::arg("max_retries").none() = 3, nb::arg("initial_delay_ms").none() = 1000,
      nb::arg("max_delay_ms").none() = 30000, nb::arg("honor_retry_after").none() = true,
      nb::arg("jitter").none() = true);
  def_field(
      cls, "max_retries", [](const Record& r) { return nb::int_(r.max_retries); },
      [](Record& r, nb::handle v) { r.max_retries = bridge::arg_u32(v, "value"); });
  def_field(
      cls, "initial_delay_ms", [](const Record& r) { return nb::int_(r.initial_delay_ms); },
      [](Record& r, nb::handle v) { r.initial_delay_ms = bridge::arg_u64(v, "value"); });
  def_field(
      cls, "max_delay_ms", [](const Record& r) { return nb::int_(r.max_delay_ms); },
      [](Record& r, nb::handle v) { r.max_delay_ms = bridge::arg_u64(v, "value"); });
  def_field(
      cls, "honor_retry_after", [](const Record& r) { return nb::bool_(r.honor_retry_after); },
      [](Record& r, nb::handle v) { r.honor_retry_after = bridge::arg_bool(v, "value"); });
  def_field(
      cls, "jitter", [](const Record& r) { return nb::bool_(r.jitter); },
      [](Record& r, nb::handle v) { r.jitter = bridge::arg_bool(v, "value"); });
  cls.def("__repr__", [](nb::handle self) {
    PyRetryConfig& config = bridge::self_instance<PyRetryConfig>(self);
    bridge::SharedBorrow borrow(config.borrow);
    const Record& r = config.record;
    return fmt::format("RetryConfig(max_retries={}, initial_delay_ms={}, max_delay_ms={})", r.max_retries,
                       r.initial_delay_ms, r.max_delay_ms);
  });
  bridge::finish_class(cls);
}

}  // namespace travik::python::providers
