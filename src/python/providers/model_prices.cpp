// ModelPricing values for the model classes that carry prices (CompletionModel.__init__, ModelInfo).
#include "python/providers/model_prices.h"

#include "python/bridge/instance.h"

namespace nb = nanobind;

namespace travik::python::providers {

namespace {

// The class is looked up through the Python module on each call and not held in a static. If the
// module has no ModelPricing attribute the result is an invalid object, which model_prices_arg
// tests for.
nb::object pricing_class() {
  nb::object module = nb::module_::import_("travik");
  return nb::hasattr(module, "ModelPricing") ? module.attr("ModelPricing") : nb::object();
}

// Reads through Python attribute access, so a property works as well as a plain attribute. None
// stays distinct from 0.0: the first is an unlisted price, the second a price of zero.
std::optional<double> price(nb::handle pricing, const char* name) {
  nb::object value = pricing.attr(name);
  if (value.is_none()) return std::nullopt;
  return nb::cast<double>(value);
}

nb::object opt(const std::optional<double>& value) { return value ? nb::object(nb::float_(*value)) : nb::none(); }

}  // namespace

std::optional<ModelPrices> model_prices_arg(nb::handle value, const char* name) {
  if (value.is_none()) return std::nullopt;
  nb::object type = pricing_class();
  // Validity is tested first because the type check would otherwise be given a null type.
  // PyObject_TypeCheck also accepts instances of subclasses of ModelPricing.
  if (!type.is_valid() || !PyObject_TypeCheck(value.ptr(), reinterpret_cast<PyTypeObject*>(type.ptr()))) {
    bridge::raise_not_instance(value, "ModelPricing", name);
  }
  // The prices are filled in by position, so their order has to match the fields of ListedPrices.
  return ModelPrices{price(value, "input_per_million"), price(value, "output_per_million"), price(value, "per_image"),
                     price(value, "per_second")};
}

nb::object model_prices_to_py(const ModelPrices& prices) {
  return pricing_class()(nb::arg("input_per_million") = opt(prices.input_per_million),
                         nb::arg("output_per_million") = opt(prices.output_per_million),
                         nb::arg("per_image") = opt(prices.per_image), nb::arg("per_second") = opt(prices.per_second));
}

}  // namespace travik::python::providers
