/*
 * Embeds texts by hashing each space-separated word into a fixed pattern of +1 and -1 and summing
 * the patterns, so equal texts get equal vectors. embed records the call first, then fails with
 * the scripted message or returns one vector per text, less the number to drop.
 */
#pragma once
// Fakes for memory tests: an embedding model whose vectors follow the words of a text (texts that share
// words point in similar directions), with a call counter and scriptable failures.

#include <atomic>
#include <cmath>
#include <string>
#include <vector>

#include "base/runtime/runtime.h"
#include "llm/embedding_model.h"
#include "llm/embedding_response.h"
#include "memory/hash/simhash.h"

namespace travik::testing {

class WordEmbedder final : public llm::EmbeddingModel {
 public:
  explicit WordEmbedder(std::size_t dims = 64) : dims_(dims) {}

  std::string model_id() const override { return "word-embedder"; }
  std::size_t dimensions() const override { return dims_; }

  asio::awaitable<llm::LlmResult<llm::EmbeddingResponse>> embed(std::vector<std::string> texts) override {
    ++calls;
    last_count = texts.size();
    if (fail_with) co_return fail(llm::TravikError::validation(*fail_with));
    llm::EmbeddingResponse response;
    for (const std::string& text : texts) response.embeddings.push_back(vector_of(text));
    // Drops from the end: 3 texts with drop_vectors 1 give 2 vectors. A number above the vector
    // count drops none.
    if (drop_vectors > 0 && response.embeddings.size() >= drop_vectors) {
      response.embeddings.resize(response.embeddings.size() - drop_vectors);
    }
    co_return response;
  }

  std::vector<float> vector_of(const std::string& text) const {
    std::vector<float> v(dims_, 0.0f);
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find(' ', start);
      if (end == std::string::npos) end = text.size();
      const std::string word = text.substr(start, end - start);
      std::uint64_t h = memory::hash::fnv1a64(word);
      // Each round stirs the hash and takes its lowest bit as the sign for one dimension; a
      // repeated word counts twice.
      for (std::size_t i = 0; i < dims_; ++i) {
        h ^= h >> 33;
        h *= 0xff51afd7ed558ccdULL;
        h ^= h >> 29;
        v[i] += (h & 1) ? 1.0f : -1.0f;
      }
      // Two spaces in a row yield an empty word, which is hashed like the others.
      start = end + 1;
    }
    return v;
  }

  std::atomic<int> calls{0};
  std::atomic<std::size_t> last_count{0};
  std::optional<std::string> fail_with;
  std::size_t drop_vectors = 0;

 private:
  std::size_t dims_;
};

}  // namespace travik::testing
