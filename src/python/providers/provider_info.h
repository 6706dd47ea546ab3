#pragma once
// Python wrappers of the provider-description records (ProviderId, the capability flags, ProviderConfig).

#include <nanobind/nanobind.h>

#include <optional>

#include "llm/provider_id.h"
#include "llm/provider_info.h"
#include "python/bridge/py_of.h"
#include "python/providers/model_prices.h"

namespace travik::python::providers {

struct PyProviderId {
  llm::ProviderId value;
};

struct PyProviderCapabilities {
  llm::ProviderCapabilities record;
};

struct PyModelCapabilities {
  llm::ModelCapabilities record;
};

struct PyProviderConfig {
  llm::ProviderConfig record;
};

// The identity a provider base class's constructor takes (provider_id=None, base_url=None, pricing=None,
// vram_estimate_bytes=None), each converted in that order.
llm::ProviderConfig provider_identity_args(nanobind::handle provider_id, nanobind::handle base_url,
                                           nanobind::handle pricing, nanobind::handle vram_estimate_bytes);

// ProviderId, ProviderCapabilities, ModelCapabilities, ProviderConfig, ProviderInfo.
void register_provider_info(nanobind::module_& m);

}  // namespace travik::python::providers

namespace travik::python::bridge {
template <>
struct PyOf<llm::ProviderCapabilities> {
  using type = providers::PyProviderCapabilities;
};
template <>
struct PyOf<llm::ModelCapabilities> {
  using type = providers::PyModelCapabilities;
};
template <>
struct PyOf<llm::ProviderConfig> {
  using type = providers::PyProviderConfig;
};
}  // namespace travik::python::bridge
