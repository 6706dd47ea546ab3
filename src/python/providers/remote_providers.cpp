// The remote provider family: the standalone provider classes, the OpenAI-compatible configuration, the
// embedding model classes and their value classes.
#include "python/families.h"
#include "python/providers/remote_families.h"

namespace travik::python::providers {

void register_remote_providers(nanobind::module_& m) {
  register_http_client_handle(m);
  register_openai_compat_config(m);
  register_api_protocol(m);
  register_embedding_model(m);
  register_embedding_classes(m);
  register_remote_chat_classes(m);
  register_speech_records(m);
  register_openai_provider_class(m);
  register_blocking_embedding_model(m);
}

}  // namespace travik::python::providers
