#include "llm/embedding_response.h"

#include "base/json/record.h"

namespace travik::llm {

using json::field;

// No kDefault anywhere: "metadata" is required even though it may be null, and an array form holds all
// six fields.
const json::RecordSpec& EmbeddingResponse::json_spec() {
  static const json::RecordSpec spec("struct EmbeddingResponse",
                                     {
                                         field<&EmbeddingResponse::embeddings>("embeddings"),
                                         field<&EmbeddingResponse::model>("model"),
                                         field<&EmbeddingResponse::usage>("usage"),
                                         field<&EmbeddingResponse::cost>("cost"),
                                         field<&EmbeddingResponse::timing>("timing"),
                                         field<&EmbeddingResponse::metadata>("metadata"),
                                     });
  return spec;
}

}  // namespace travik::llm
