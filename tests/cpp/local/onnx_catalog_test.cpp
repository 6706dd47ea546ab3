// The ONNX embedding catalogue as data: its 44 rows in order, the rows' repositories, files, widths and pooling,
// and name matching (ASCII case folded, nothing trimmed).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "local/onnx/catalog.h"

namespace onnx = travik::local::onnx;

// Rows are compared by position, so order is part of the contract: a row added, dropped or moved
// fails here until this list and the count below change with it.
TEST(OnnxCatalog, FortyFourRowsInOrder) {
  const std::vector<std::string> names = {"AllMiniLML6V2",
                                          "AllMiniLML6V2Q",
                                          "AllMiniLML12V2",
                                          "AllMiniLML12V2Q",
                                          "AllMpnetBaseV2",
                                          "BGEBaseENV15",
                                          "BGEBaseENV15Q",
                                          "BGELargeENV15",
                                          "BGELargeENV15Q",
                                          "BGESmallENV15",
                                          "BGESmallENV15Q",
                                          "NomicEmbedTextV1",
                                          "NomicEmbedTextV15",
                                          "NomicEmbedTextV15Q",
                                          "ParaphraseMLMiniLML12V2",
                                          "ParaphraseMLMiniLML12V2Q",
                                          "ParaphraseMLMpnetBaseV2",
                                          "BGESmallZHV15",
                                          "BGELargeZHV15",
                                          "BGEM3",
                                          "ModernBertEmbedLarge",
                                          "MultilingualE5Small",
                                          "MultilingualE5Base",
                                          "MultilingualE5Large",
                                          "MxbaiEmbedLargeV1",
                                          "MxbaiEmbedLargeV1Q",
                                          "GTEBaseENV15",
                                          "GTEBaseENV15Q",
                                          "GTELargeENV15",
                                          "GTELargeENV15Q",
                                          "ClipVitB32",
                                          "JinaEmbeddingsV2BaseCode",
                                          "JinaEmbeddingsV2BaseEN",
                                          "EmbeddingGemma300M",
                                          "SnowflakeArcticEmbedXS",
                                          "SnowflakeArcticEmbedXSQ",
                                          "SnowflakeArcticEmbedS",
                                          "SnowflakeArcticEmbedSQ",
                                          "SnowflakeArcticEmbedM",
                                          "SnowflakeArcticEmbedMQ",
                                          "SnowflakeArcticEmbedMLong",
                                          "SnowflakeArcticEmbedMLongQ",
                                          "SnowflakeArcticEmbedL",
                                          "SnowflakeArcticEmbedLQ"};
  const auto catalog = onnx::embed_model_catalog();
  // Ends the test when the size differs. The loop below takes its positions from names, which has
  // 44 entries, so a shorter catalogue would be read past its end.
  ASSERT_EQ(catalog.size(), 44u);
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(catalog[i].name, names[i]) << i;
}

// Compares a sample of rows field by field, then checks rules across the whole table: the form of
// a repository id and how many rows have extra files.
TEST(OnnxCatalog, RowsAsPublished) {
  struct Row {
    const char* name;
    const char* repo;
    const char* file;
    std::size_t dim;
    bool cls;
  };
  // The sample covers widths 384, 512, 768 and 1024 and both poolings. Repository ids are compared
  // with their case: the M row begins with Snowflake, the L row with snowflake, and neither may be
  // normalised.
  const Row rows[] = {
      {"AllMiniLML6V2", "Qdrant/all-MiniLM-L6-v2-onnx", "model.onnx", 384, false},
      {"BGESmallENV15", "Xenova/bge-small-en-v1.5", "onnx/model.onnx", 384, true},
      {"BGEBaseENV15Q", "Qdrant/bge-base-en-v1.5-onnx-Q", "model_optimized.onnx", 768, true},
      {"BGESmallZHV15", "Xenova/bge-small-zh-v1.5", "onnx/model.onnx", 512, true},
      {"NomicEmbedTextV15Q", "nomic-ai/nomic-embed-text-v1.5", "onnx/model_quantized.onnx", 768, false},
      {"ModernBertEmbedLarge", "lightonai/modernbert-embed-large", "onnx/model.onnx", 1024, false},
      {"ClipVitB32", "Qdrant/clip-ViT-B-32-text", "model.onnx", 512, false},
      {"JinaEmbeddingsV2BaseEN", "jinaai/jina-embeddings-v2-base-en", "model.onnx", 768, false},
      {"SnowflakeArcticEmbedM", "Snowflake/snowflake-arctic-embed-m", "onnx/model.onnx", 768, true},
      {"SnowflakeArcticEmbedL", "snowflake/snowflake-arctic-embed-l", "onnx/model.onnx", 1024, true},
      {"EmbeddingGemma300M", "onnx-community/embeddinggemma-300m-ONNX", "onnx/model.onnx", 768, false},
  };
  for (const Row& row : rows) {
    const onnx::EmbedModelSpec* spec = onnx::find_embed_model(row.name);
    ASSERT_NE(spec, nullptr) << row.name;
    EXPECT_EQ(spec->repo_id, row.repo);
    EXPECT_EQ(spec->onnx_file, row.file);
    EXPECT_EQ(spec->dim, row.dim);
    EXPECT_EQ(spec->cls_pooling, row.cls);
  }
  const onnx::EmbedModelSpec* m3 = onnx::find_embed_model("BGEM3");
  // Both entries are indexed next, so a list of another length must end the test first. The order
  // of the extra files counts too.
  ASSERT_EQ(m3->extra_files.size(), 2u);
  EXPECT_EQ(m3->extra_files[0], "onnx/model.onnx_data");
  EXPECT_EQ(m3->extra_files[1], "onnx/Constant_7_attr__value");
  EXPECT_EQ(onnx::find_embed_model("MultilingualE5Large")->extra_files.size(), 1u);
  std::size_t with_extra = 0;
  // Each repository id needs an owner and a name around its first slash. For a/b the slash is at 1
  // and the size is 3, so 1 > 0 and 2 < 3 hold; /b fails the first comparison and a/ the second,
  // since 2 < 2 is false.
  for (const auto& row : onnx::embed_model_catalog()) {
    with_extra += row.extra_files.empty() ? 0 : 1;
    const auto slash = row.repo_id.find('/');
    // The npos test is needed: npos + 1 wraps to 0, so an id with no slash would otherwise pass
    // both comparisons.
    EXPECT_TRUE(slash != std::string_view::npos && slash > 0 && slash + 1 < row.repo_id.size()) << row.name;
  }
  // BGEM3 and MultilingualE5Large account for two of the three; a new row with extra files must
  // raise this number.
  EXPECT_EQ(with_extra, 3u);
  EXPECT_EQ(onnx::find_embed_model("MxbaiEmbedLargeV1Q")->repo_id,
            onnx::find_embed_model("MxbaiEmbedLargeV1")->repo_id);
}

// The whole name must match apart from ASCII case, and the row found carries the catalogue's
// spelling, not the caller's.
TEST(OnnxCatalog, NameMatching) {
  struct Case {
    const char* name;
    const char* found;  // nullptr: no row
  };
  // Near misses find no row: a space at either end, the repository id with or without its owner,
  // and a name one character short, which rules out prefix matching. The last case appends the
  // UTF-8 bytes of a dotted capital I.
  const Case cases[] = {
      {"BGESmallENV15", "BGESmallENV15"},
      {"bgesmallenv15", "BGESmallENV15"},
      {"BGESMALLENV15", "BGESmallENV15"},
      {"bgesmallenv15q", "BGESmallENV15Q"},
      {"BGESmallENV15 ", nullptr},
      {" BGESmallENV15", nullptr},
      {"bge-small-en-v1.5", nullptr},
      {"Xenova/bge-small-en-v1.5", nullptr},
      {"", nullptr},
      {"BGESmallENV1", nullptr},
      {"BGESmallENV15\xC4\xB0", nullptr},  // no folding beyond ASCII
  };
  for (const Case& c : cases) {
    const onnx::EmbedModelSpec* spec = onnx::find_embed_model(c.name);
    if (c.found == nullptr) {
      EXPECT_EQ(spec, nullptr) << c.name;
    } else {
      ASSERT_NE(spec, nullptr) << c.name;
      EXPECT_EQ(spec->name, c.found);
    }
  }
  // The default has to be a catalogue name; the first case above shows that this spelling finds a
  // row.
  EXPECT_EQ(onnx::kDefaultModelName, "BGESmallENV15");
}
