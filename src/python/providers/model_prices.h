#pragma once
// The four optional prices of a ModelPricing object, read from and written to that class through its Python
// face (the class belongs to the pricing family). Interpreter lock held; failures raise.

#include <nanobind/nanobind.h>

#include <optional>

#include "llm/provider_info.h"

namespace travik::python::providers {

// The prices a ModelPricing object holds are the listed prices of the core's provider records.
using ModelPrices = llm::ListedPrices;

// None gives nothing; anything else must be a ModelPricing (TypeError "argument '{name}': ...").
std::optional<ModelPrices> model_prices_arg(nanobind::handle value, const char* name);

// A new ModelPricing object holding the prices.
nanobind::object model_prices_to_py(const ModelPrices& prices);

}  // namespace travik::python::providers
