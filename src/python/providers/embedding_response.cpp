// EmbeddingResponse: read-only properties (new Python values on every read) and a repr that counts vectors.
#include "python/providers/embedding_response.h"

#include <nanobind/stl/string.h>

#include <fmt/format.h>

#include <utility>

#include "python/bridge/new_instance.h"
#include "python/bridge/record_class.h"
#include "python/convert/json_value.h"
#include "python/convert/py_encoder.h"
#include "python/bridge/to_py.h"
#include "python/providers/embedding_model.h"
#include "python/types/usage.h"

namespace nb = nanobind;

namespace travik::python::providers {

const llm::EmbeddingResponse* embedding_response_of(nb::handle value) {
  if (!nb::isinstance<PyEmbeddingResponse>(value)) return nullptr;
  return &nb::inst_ptr<PyEmbeddingResponse>(value)->record;
}

nb::object embedding_response_to_py(llm::EmbeddingResponse record) {
  return bridge::new_instance(PyEmbeddingResponse{std::move(record)});
}

void register_embedding_response(nb::module_& m) {
  using R = llm::EmbeddingResponse;
  using Cls = bridge::RecordClass<PyEmbeddingResponse>;
  Cls cls(m, "EmbeddingResponse", "The vectors of one embedding call, one per input text, in input order.");
  cls.field<&R::embeddings>("embeddings")
      .field<&R::model>("model")
      .getter("usage",
              [](const R& r) -> nb::object {
                if (!r.usage) return nb::none();
                return convert::record_to_py(*r.usage).value();  // counters only: nothing can fail
              })
      .field<&R::cost>("cost")
      .field<&R::timing>("timing")
      // Provider or host data, plain: a marker stays the one-key dict it is.
      .getter("metadata", [](const R& r) { return convert::json_to_plain_py(r.metadata.get()); });
  cls.repr([](const R& r) {
    return fmt::format("EmbeddingResponse(model='{}', embeddings={})", r.model, r.embeddings.size());
  });
}

}  // namespace travik::python::providers
