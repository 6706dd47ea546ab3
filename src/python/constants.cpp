// Module-level constants; made anew on every import of the module.
#include <nanobind/nanobind.h>

#include "llm/pricing/catalogue.h"
#include "llm/providers/common/provider_keys.h"
#include "python/families.h"

namespace nb = nanobind;

namespace travik::python {

// Sets the module's fixed values: a tool name, an environment variable name, a version number, the
// pricing URLs, and a list of provider and variable pairs that keeps the order of the library's
// table.
void register_constants(nb::module_& m) {
  m.attr("FINISH_WORKFLOW_TOOL_NAME") = "finish_workflow";
  m.attr("PEER_TOKEN_ENV") = "TRAVIK_PEER_TOKEN";
  m.attr("ENVELOPE_VERSION") = 1;
  nb::list pairs;
  for (const auto& [provider, variable] : llm::providers::kProviderEnvVars) {
    // The length is passed explicitly, so the text does not need a terminating null.
    pairs.append(nb::make_tuple(nb::str(provider.data(), provider.size()), nb::str(variable.data(), variable.size())));
  }
  m.attr("PROVIDER_ENV_VARS") = pairs;
  m.attr("DEFAULT_PRICING_URL") =
      nb::str(llm::pricing::kDefaultPricingUrl.data(), llm::pricing::kDefaultPricingUrl.size());
  m.attr("DEFAULT_MODEL_PRICING_URL_BASE") =
      nb::str(llm::pricing::kDefaultModelPricingUrlBase.data(), llm::pricing::kDefaultModelPricingUrlBase.size());
}

}  // namespace travik::python
