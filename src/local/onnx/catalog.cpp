// The catalogue rows. Rows mirrored under a person's hub account use one account that publishes each
// repository with its ONNX graph under onnx/ and its tokenizer.json.
#include "local/onnx/catalog.h"

#include <array>

namespace travik::local::onnx {

namespace {

// Each row's extra_files is a span that only points at one of these arrays, so they must have
// static storage, as they do at namespace scope. A row without companion files uses the empty one.
constexpr std::array<std::string_view, 0> kNone{};
constexpr std::array<std::string_view, 2> kBgeM3Extra{"onnx/model.onnx_data", "onnx/Constant_7_attr__value"};
// Paths count from the repository root and must match the place of the graph file: this row's
// graph is model.onnx at the root, while the other two rows with companions keep theirs under
// onnx/.
constexpr std::array<std::string_view, 1> kE5LargeExtra{"model.onnx_data"};
constexpr std::array<std::string_view, 1> kGemmaExtra{"onnx/model.onnx_data"};

// Names for the row's last column, a plain bool that the engine passes on to pooling. A wrong
// value would still give vectors of the right width, so nothing would fail visibly.
constexpr bool kCls = true;
constexpr bool kMean = false;

// Columns are name, repository, graph file, companion files, vector width and pooling. The width
// must be what the graph puts out, since pooling is given it and all-empty input gets zero vectors
// of that length. A name ending in Q next to the same name without it has the same width and
// pooling but another graph file, sometimes from another repository, as with BGEBaseENV15Q. The
// array size must follow the number of rows: a surplus row doesn't compile, while a missing one
// leaves an empty row at the end whose name would match an empty search.
constexpr std::array<EmbedModelSpec, 44> kCatalog{{
    {"AllMiniLML6V2", "Qdrant/all-MiniLM-L6-v2-onnx", "model.onnx", kNone, 384, kMean},
    {"AllMiniLML6V2Q", "Xenova/all-MiniLM-L6-v2", "onnx/model_quantized.onnx", kNone, 384, kMean},
    {"AllMiniLML12V2", "Xenova/all-MiniLM-L12-v2", "onnx/model.onnx", kNone, 384, kMean},
    {"AllMiniLML12V2Q", "Xenova/all-MiniLM-L12-v2", "onnx/model_quantized.onnx", kNone, 384, kMean},
    {"AllMpnetBaseV2", "Xenova/all-mpnet-base-v2", "onnx/model.onnx", kNone, 768, kMean},
    {"BGEBaseENV15", "Xenova/bge-base-en-v1.5", "onnx/model.onnx", kNone, 768, kCls},
    {"BGEBaseENV15Q", "Qdrant/bge-base-en-v1.5-onnx-Q", "model_optimized.onnx", kNone, 768, kCls},
    {"BGELargeENV15", "Xenova/bge-large-en-v1.5", "onnx/model.onnx", kNone, 1024, kCls},
    {"BGELargeENV15Q", "Qdrant/bge-large-en-v1.5-onnx-Q", "model_optimized.onnx", kNone, 1024, kCls},
    {"BGESmallENV15", "Xenova/bge-small-en-v1.5", "onnx/model.onnx", kNone, 384, kCls},
    {"BGESmallENV15Q", "Qdrant/bge-small-en-v1.5-onnx-Q", "model_optimized.onnx", kNone, 384, kCls},
    {"NomicEmbedTextV1", "nomic-ai/nomic-embed-text-v1", "onnx/model.onnx", kNone, 768, kMean},
    {"NomicEmbedTextV15", "nomic-ai/nomic-embed-text-v1.5", "onnx/model.onnx", kNone, 768, kMean},
    {"NomicEmbedTextV15Q", "nomic-ai/nomic-embed-text-v1.5", "onnx/model_quantized.onnx", kNone, 768, kMean},
    {"ParaphraseMLMiniLML12V2", "Xenova/paraphrase-multilingual-MiniLM-L12-v2", "onnx/model.onnx", kNone, 384, kMean},
    {"ParaphraseMLMiniLML12V2Q", "Qdrant/paraphrase-multilingual-MiniLM-L12-v2-onnx-Q", "model_optimized.onnx", kNone,
     384, kMean},
    {"ParaphraseMLMpnetBaseV2", "Xenova/paraphrase-multilingual-mpnet-base-v2", "onnx/model.onnx", kNone, 768, kMean},
    {"BGESmallZHV15", "Xenova/bge-small-zh-v1.5", "onnx/model.onnx", kNone, 512, kCls},
    {"BGELargeZHV15", "Xenova/bge-large-zh-v1.5", "onnx/model.onnx", kNone, 1024, kCls},
    {"BGEM3", "BAAI/bge-m3", "onnx/model.onnx", kBgeM3Extra, 1024, kCls},
    {"ModernBertEmbedLarge", "lightonai/modernbert-embed-large", "onnx/model.onnx", kNone, 1024, kMean},
    {"MultilingualE5Small", "Xenova/multilingual-e5-small", "onnx/model.onnx", kNone, 384, kMean},
    {"MultilingualE5Base", "Xenova/multilingual-e5-base", "onnx/model.onnx", kNone, 768, kMean},
    {"MultilingualE5Large", "Qdrant/multilingual-e5-large-onnx", "model.onnx", kE5LargeExtra, 1024, kMean},
    {"MxbaiEmbedLargeV1", "mixedbread-ai/mxbai-embed-large-v1", "onnx/model.onnx", kNone, 1024, kCls},
    {"MxbaiEmbedLargeV1Q", "mixedbread-ai/mxbai-embed-large-v1", "onnx/model_quantized.onnx", kNone, 1024, kCls},
    {"GTEBaseENV15", "Alibaba-NLP/gte-base-en-v1.5", "onnx/model.onnx", kNone, 768, kCls},
    {"GTEBaseENV15Q", "Alibaba-NLP/gte-base-en-v1.5", "onnx/model_quantized.onnx", kNone, 768, kCls},
    {"GTELargeENV15", "Alibaba-NLP/gte-large-en-v1.5", "onnx/model.onnx", kNone, 1024, kCls},
    {"GTELargeENV15Q", "Alibaba-NLP/gte-large-en-v1.5", "onnx/model_quantized.onnx", kNone, 1024, kCls},
    {"ClipVitB32", "Qdrant/clip-ViT-B-32-text", "model.onnx", kNone, 512, kMean},
    {"JinaEmbeddingsV2BaseCode", "jinaai/jina-embeddings-v2-base-code", "onnx/model.onnx", kNone, 768, kMean},
    {"JinaEmbeddingsV2BaseEN", "jinaai/jina-embeddings-v2-base-en", "model.onnx", kNone, 768, kMean},
    {"EmbeddingGemma300M", "onnx-community/embeddinggemma-300m-ONNX", "onnx/model.onnx", kGemmaExtra, 768, kMean},
    {"SnowflakeArcticEmbedXS", "snowflake/snowflake-arctic-embed-xs", "onnx/model.onnx", kNone, 384, kCls},
    {"SnowflakeArcticEmbedXSQ", "snowflake/snowflake-arctic-embed-xs", "onnx/model_quantized.onnx", kNone, 384, kCls},
    {"SnowflakeArcticEmbedS", "snowflake/snowflake-arctic-embed-s", "onnx/model.onnx", kNone, 384, kCls},
    {"SnowflakeArcticEmbedSQ", "snowflake/snowflake-arctic-embed-s", "onnx/model_quantized.onnx", kNone, 384, kCls},
    {"SnowflakeArcticEmbedM", "Snowflake/snowflake-arctic-embed-m", "onnx/model.onnx", kNone, 768, kCls},
    {"SnowflakeArcticEmbedMQ", "Snowflake/snowflake-arctic-embed-m", "onnx/model_quantized.onnx", kNone, 768, kCls},
    {"SnowflakeArcticEmbedMLong", "snowflake/snowflake-arctic-embed-m-long", "onnx/model.onnx", kNone, 768, kCls},
    {"SnowflakeArcticEmbedMLongQ", "snowflake/snowflake-arctic-embed-m-long", "onnx/model_quantized.onnx", kNone, 768,
     kCls},
    {"SnowflakeArcticEmbedL", "snowflake/snowflake-arctic-embed-l", "onnx/model.onnx", kNone, 1024, kCls},
    {"SnowflakeArcticEmbedLQ", "snowflake/snowflake-arctic-embed-l", "onnx/model_quantized.onnx", kNone, 1024, kCls},
}};

// Shifts A-Z by the distance between the cases, so 'B' (66) becomes 66 - 65 + 97 = 98, 'b'. Unlike
// std::tolower it ignores the locale and accepts negative char values, so bytes of non-ASCII text
// pass unchanged.
char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Compares without building folded copies. "bgem3" equals "BGEM3", but "BGEM3 " with its trailing
// space has six characters against five and fails at once.
bool same_folded(std::string_view a, std::string_view b) {
  // Also keeps b[i] within range below, as the loop counts by the size of a.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

}  // namespace

// The span views static data, so it stays valid for the whole run and the caller owns nothing.
std::span<const EmbedModelSpec> embed_model_catalog() { return kCatalog; }

// A linear search in row order. If two names differed only in case, the later row could never be
// found, so names must stay unique after folding.
const EmbedModelSpec* find_embed_model(std::string_view name) {
  // Must bind by reference: the address returned below would dangle if row were a copy.
  for (const EmbedModelSpec& row : kCatalog) {
    if (same_folded(row.name, name)) return &row;
  }
  return nullptr;
}

}  // namespace travik::local::onnx
