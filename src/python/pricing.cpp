// Python face of the pricing registry: ModelPricing, PricingEntry and the pricing functions.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <fmt/format.h>

#include <optional>

#include "base/float_text.h"
#include "llm/pricing/catalogue.h"
#include "llm/pricing/registry.h"
#include "python/bridge/async_bridge.h"
#include "python/bridge/errors.h"
#include "python/bridge/args.h"
#include "python/bridge/record_class.h"
#include "python/families.h"

namespace nb = nanobind;

namespace travik::python {

namespace {

using llm::pricing::ModelPricing;

// Python's ModelPricing: four optional prices (the registry's record requires the two token prices).
struct PyModelPricing {
  // An empty optional means "no price known", which is not the same as a price of 0.0: the first
  // reaches Python as None, the second as a float.
  std::optional<double> input_per_million;
  std::optional<double> output_per_million;
  std::optional<double> per_image;
  std::optional<double> per_second;

  // The braces fill the fields by position, so the order here must follow the declaration order
  // above. Two swapped prices would still compile and would silently report the wrong cost.
  static PyModelPricing from_registry(const ModelPricing& p) {
    return {p.input_per_million, p.output_per_million, p.per_image, p.per_second};
  }
};

// The two token prices are plain doubles here, so an entry cannot express that one is missing;
// only the image and compute prices can be absent. PyModelPricing allows all four to be absent.
struct PyPricingEntry {
  double input_per_million = 0.0;
  double output_per_million = 0.0;
  std::optional<double> per_image;
  std::optional<double> per_second;
};

// Text for the reprs below: a present price is wrapped as Some(...) around its debug text, an
// absent one is the bare word None. A price of zero is present and so shows inside Some(...).
std::string optional_debug(const std::optional<double>& value) {
  return value ? fmt::format("Some({})", debug_float_text(*value)) : std::string("None");
}

// The test is on presence, not on the number, so a cost of 0.0 comes back as a float and None
// keeps its single meaning of "no such price".
nb::object optional_float(const std::optional<double>& value) {
  return value ? nb::object(nb::float_(*value)) : nb::none();
}

// Shared by the lookup and the single-model fetches. The fields are copied into a new Python
// object, so what the caller holds is separate from the registry's record.
nb::object pricing_or_none(const std::optional<ModelPricing>& pricing) {
  if (!pricing) return nb::none();
  return nb::cast(PyModelPricing::from_registry(*pricing));
}

// Typed receivers: a foreign one meets nanobind's overload error, whose text names each getter's return type
// (float for PricingEntry's token prices, object elsewhere).
void define_model_pricing(nb::module_& m) {
  using P = PyModelPricing;
  bridge::RecordClass<P, bridge::NoneReceiver::kTyped> cls(
      m, "ModelPricing",
      "ModelPricing(*, input_per_million=None, output_per_million=None, per_image=None, per_second=None)\n--\n\n"
      "Prices of one model in US dollars.");
  // The member pointers and the nb::arg entries are paired by position, so both lists must keep
  // the same order. As each price has the same type, a mismatch would store a price under the
  // wrong name without any error.
  cls.init<&P::input_per_million, &P::output_per_million, &P::per_image, &P::per_second>(
      nb::kw_only(), nb::arg("input_per_million").none() = nb::none(),
      nb::arg("output_per_million").none() = nb::none(), nb::arg("per_image").none() = nb::none(),
      nb::arg("per_second").none() = nb::none());
  cls.field<&P::input_per_million>("input_per_million", "Cost per million input tokens in USD.")
      .field<&P::output_per_million>("output_per_million", "Cost per million output tokens in USD.")
      .field<&P::per_image>("per_image", "Cost per image in USD.")
      .field<&P::per_second>("per_second", "Cost per second of compute in USD.");
  // With only per_image set, the other three print as None and per_image prints as Some(...), so
  // the repr shows which prices were given.
  cls.repr([](const P& p) {
    return fmt::format("ModelPricing(input_per_million={}, output_per_million={}, per_image={}, per_second={})",
                       optional_debug(p.input_per_million), optional_debug(p.output_per_million),
                       optional_debug(p.per_image), optional_debug(p.per_second));
  });
}

// Kept as a separate class from ModelPricing: register_pricing tests for PyModelPricing and does
// not take one of these in its place.
void define_pricing_entry(nb::module_& m) {
  using P = PyPricingEntry;
  bridge::RecordClass<P, bridge::NoneReceiver::kTyped> cls(
      m, "PricingEntry",
      "PricingEntry(*, input_per_million, output_per_million, per_image=None, per_second=None)\n--\n\n"
      "One model's prices as the pricing catalogue lists them.");
  // The token prices have no default, so a call must pass both. Their `.none()` only lets a None
  // value past nanobind's own argument check; it does not make them optional to pass. Order again
  // pairs each argument with its member pointer.
  cls.init<&P::input_per_million, &P::output_per_million, &P::per_image, &P::per_second>(
      nb::kw_only(), nb::arg("input_per_million").none(), nb::arg("output_per_million").none(),
      nb::arg("per_image").none() = nb::none(), nb::arg("per_second").none() = nb::none());
  // The plain doubles go through cast_field and the optionals through field. This is the split
  // that shows in the getters' signatures, float for the first two and object for the others.
  cls.cast_field<&P::input_per_million>("input_per_million", "USD per million input (prompt) tokens.")
      .cast_field<&P::output_per_million>("output_per_million", "USD per million output (completion) tokens.")
      .field<&P::per_image>("per_image", "USD per image (for image-generation / vision-input pricing).")
      .field<&P::per_second>("per_second", "USD per second of compute (for time-billed providers).");
  cls.repr([](const P& p) {
    // Token prices print as bare numbers because they cannot be absent; the two optional prices
    // keep the Some(...) or None form used by ModelPricing.
    return fmt::format("PricingEntry(input_per_million={}, output_per_million={}, per_image={}, per_second={})",
                       display_float_text(p.input_per_million), display_float_text(p.output_per_million),
                       optional_debug(p.per_image), optional_debug(p.per_second));
  });
}

void define_registry_functions(nb::module_& m) {
  // An unknown id is a normal outcome: the registry answers with an empty optional, which
  // pricing_or_none turns into None without raising.
  bridge::def_function(
      m, "lookup_pricing",
      [](const std::string& model_id) { return pricing_or_none(llm::pricing::lookup_pricing(model_id)); },
      nb::arg("model_id").none(), nb::sig("def lookup_pricing(model_id)"),
      "Looks up the price of a model (ids are normalised: case, provider prefix, date and version suffixes).\n"
      "Returns a ModelPricing, or None for an unknown model.");
  bridge::def_function(
      m, "register_pricing",
      [](const std::string& id, nb::handle pricing) {
        // `pricing` arrives as a raw handle so the type check happens here and the error can name
        // the argument. None is let in by `.none()` and stops here too: it is reported as
        // "'NoneType' object cannot be converted to 'ModelPricing'", a dict as "'dict' object
        // ...".
        if (!nb::isinstance<PyModelPricing>(pricing)) {
          bridge::raise_argument_error("pricing", fmt::format("'{}' object cannot be converted to 'ModelPricing'",
                                                              Py_TYPE(pricing.ptr())->tp_name));
        }
        // Refers to the record inside the Python object without copying it. The type test above
        // must come first, or the cast itself would fail with a less helpful error.
        const auto& p = nb::cast<const PyModelPricing&>(pricing);
        // The return is silent and drops the whole record: ModelPricing(per_image=0.04) registers
        // nothing, not even the image price, and a price already registered for the id stays in
        // place. A token price of 0.0 counts as present and goes through.
        if (!p.input_per_million || !p.output_per_million) return;  // both token prices are required
        // Both dereferences rely on the presence check just above.
        llm::pricing::register_pricing(
            id, ModelPricing{*p.input_per_million, *p.output_per_million, p.per_image, p.per_second});
      },
      nb::arg("model_id").none(), nb::arg("pricing").none(), nb::sig("def register_pricing(model_id, pricing)"),
      "Registers (or replaces) the price of a model. Ignored unless both token prices are present.");

  // One body serves audio and video, as both are billed by the second; the same id and duration
  // give the same cost through either function. None has two causes that the caller cannot tell
  // apart: an unknown model, or a model without a per-second price.
  auto media_cost = [](const std::string& id, double seconds) -> nb::object {
    auto pricing = llm::pricing::lookup_pricing(id);
    if (!pricing) return nb::none();
    return optional_float(llm::pricing::duration_cost(*pricing, seconds));
  };
  // The count is an unsigned 32-bit number, so image_cost never sees a negative one. As with
  // duration costs, None stands for both an unknown model and a missing per-image price.
  bridge::def_function(
      m, "compute_image_cost",
      [](const std::string& id, std::uint32_t count) -> nb::object {
        auto pricing = llm::pricing::lookup_pricing(id);
        if (!pricing) return nb::none();
        return optional_float(llm::pricing::image_cost(*pricing, count));
      },
      nb::arg("model_id").none(), nb::arg("image_count").none(),
      nb::sig("def compute_image_cost(model_id, image_count)"),
      "Cost of generating `image_count` images with a model, or None when it has no per-image price.");
  bridge::def_function(m, "compute_audio_cost", media_cost, nb::arg("model_id").none(), nb::arg("seconds").none(),
                       nb::sig("def compute_audio_cost(model_id, seconds)"),
                       "Cost of `seconds` of audio with a model, or None when it has no per-second price.");
  bridge::def_function(m, "compute_video_cost", media_cost, nb::arg("model_id").none(), nb::arg("seconds").none(),
                       nb::sig("def compute_video_cost(model_id, seconds)"),
                       "Cost of `seconds` of video with a model, or None when it has no per-second price.");
}

// Awaitables of the catalogue fetcher raise the built-in RuntimeError with the error's display text.
nb::object count_or_raise(llm::LlmResult<std::uint64_t> result) {
  // Handed to to_python_awaitable to turn the outcome into a Python value. The dereference below
  // is valid only because a failed result has already raised here.
  if (!result) bridge::raise_runtime_error(result.error());
  return nb::int_(*result);
}

// Two layers are unpacked in order: a failed request raises, while a successful request that found
// no such model holds an empty optional and becomes None.
nb::object pricing_or_raise(llm::LlmResult<std::optional<ModelPricing>> result) {
  if (!result) bridge::raise_runtime_error(result.error());
  return pricing_or_none(*result);
}

void define_catalogue_functions(nb::module_& m) {
  bridge::def_function(
      m, "refresh_pricing",
      [](const std::optional<std::string>& url) {
        // Only None selects the default address. An empty string is a given value and is passed on
        // as it is.
        auto target = url.value_or(std::string(llm::pricing::kDefaultPricingUrl));
        return bridge::to_python_awaitable(llm::pricing::refresh_default_with_url(std::move(target)), count_or_raise);
      },
      nb::arg("url").none() = nb::none(), nb::sig("def refresh_pricing(url=None)"),
      "Fetches a pricing catalogue (DEFAULT_PRICING_URL when `url` is None) and registers every entry.\n"
      "Returns the number of pricing entries registered.");
  bridge::def_function(
      m, "refresh_default_with_url",
      [](std::string url) {
        // The string is taken by value and moved on, so the fetch does not depend on the caller's
        // argument staying alive. Unlike refresh_pricing, this function has no default for `url`.
        return bridge::to_python_awaitable(llm::pricing::refresh_default_with_url(std::move(url)), count_or_raise);
      },
      nb::arg("url").none(), nb::sig("def refresh_default_with_url(url)"),
      "Fetches the pricing catalogue at `url` and registers every entry.\n"
      "Returns the number of pricing entries registered.");
  // The default address is chosen inside the pricing library here, whereas refresh_pricing picks
  // it in its own lambda.
  m.def(
      "refresh_default", [] { return bridge::to_python_awaitable(llm::pricing::refresh_default(), count_or_raise); },
      nb::sig("def refresh_default()"),
      "Fetches the pricing catalogue at DEFAULT_PRICING_URL and registers every entry.\n"
      "Returns the number of pricing entries registered.");
  bridge::def_function(
      m, "fetch_one_default_with_url_base",
      [](std::string base, std::string id) {
        // Both arguments are strings, so swapping them would compile; the base comes first.
        // pricing_or_raise keeps "unknown model" (None) apart from a failed request
        // (RuntimeError).
        return bridge::to_python_awaitable(
            llm::pricing::fetch_one_default_with_url_base(std::move(base), std::move(id)), pricing_or_raise);
      },
      nb::arg("url_base").none(), nb::arg("model_id").none(),
      nb::sig("def fetch_one_default_with_url_base(url_base, model_id)"),
      "Fetches one model's prices from `url_base` followed by the model id (percent-encoded) and registers them.\n"
      "Returns a ModelPricing, or None when the service does not know the model.");
  bridge::def_function(
      m, "fetch_one_default",
      [](std::string id) {
        // Takes the same converter as the variant with an explicit base, so both report results
        // and errors alike.
        return bridge::to_python_awaitable(llm::pricing::fetch_one_default(std::move(id)), pricing_or_raise);
      },
      nb::arg("model_id").none(), nb::sig("def fetch_one_default(model_id)"),
      "Fetches one model's prices from DEFAULT_MODEL_PRICING_URL_BASE and registers them.\n"
      "Returns a ModelPricing, or None when the service does not know the model.");
}

}  // namespace

// ModelPricing has to be known to nanobind before any function here casts to it or tests for it,
// so the classes are defined ahead of the functions.
void register_pricing_family(nb::module_& m) {
  define_model_pricing(m);
  define_pricing_entry(m);
  define_registry_functions(m);
  define_catalogue_functions(m);
}

}  // namespace travik::python
