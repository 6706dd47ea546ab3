// Dict forms of requests and stream chunks, written from the records' field lists.
#include "python/types/completion_dicts.h"

#include "base/json/record.h"
#include "python/convert/py_encoder.h"
#include "python/bridge/py_text.h"

namespace nb = nanobind;

namespace travik::python::types {
namespace {

// Provider data written straight to Python with plain JSON values.
template <class Write>
nb::object plain_py(Write&& write) {
  convert::PyEncoder e({.plain_values = true});
  write(e);
  if (e.error()) throw nb::value_error(e.error()->display().c_str());  // no chunk field can fail to write
  return e.take();
}

}  // namespace

const json::RecordSpec& citation_dict_spec() {
  using json::field;
  using json::kSkipNone;
  using C = llm::Citation;
  static const json::RecordSpec spec("struct Citation", {
                                                            field<&C::url>("url"),
                                                            field<&C::title>("title", kSkipNone),
                                                            field<&C::snippet>("snippet", kSkipNone),
                                                            field<&C::start>("start", kSkipNone),
                                                            field<&C::end>("end", kSkipNone),
                                                            field<&C::document_id>("document_id", kSkipNone),
                                                            field<&C::metadata>("metadata"),
                                                        });
  return spec;
}

Result<nb::object, json::JsonError> completion_request_to_py_dict(const llm::CompletionRequest& request) {
  return convert::record_to_py(request);
}

void serialize_modalities(nb::dict dict, const std::optional<std::vector<std::string>>& modalities) {
  if (!modalities) {
    dict["modalities"] = nb::none();
    return;
  }
  nb::list texts;
  for (const std::string& modality : *modalities) texts.append(bridge::py_str(modality));
  dict["modalities"] = texts;
}

nb::dict stream_chunk_to_py_dict(const llm::StreamChunk& chunk) {
  nb::dict out;
  if (chunk.delta) out["delta"] = bridge::py_str(*chunk.delta);
  out["tool_calls"] =
      plain_py([&](json::Encoder& e) { json::Codec<std::vector<llm::ToolCall>>::write(e, chunk.tool_calls); });
  if (chunk.finish_reason) out["finish_reason"] = bridge::py_str(*chunk.finish_reason);
  if (chunk.reasoning_delta) out["reasoning_delta"] = bridge::py_str(*chunk.reasoning_delta);
  out["citations"] = plain_py([&](json::Encoder& e) {
    e.begin_array();
    for (const llm::Citation& citation : chunk.citations) json::write_record(e, citation_dict_spec(), &citation);
    e.end_array();
  });
  out["artifacts"] =
      plain_py([&](json::Encoder& e) { json::Codec<std::vector<llm::Artifact>>::write(e, chunk.artifacts); });
  return out;
}

}  // namespace travik::python::types
