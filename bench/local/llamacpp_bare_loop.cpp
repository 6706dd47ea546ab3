// The reference for the llama.cpp benchmark: the same generation as the library's (model template, one prompt
// batch, the fixed sampler chain) written directly over llama.cpp's API, timed from the prompt's evaluation.
// Usage: llamacpp_bare_loop MODEL.gguf CONTEXT MAX_TOKENS THREADS "user text"
// Prints: prompt_tokens completion_tokens first_token_seconds total_seconds
#include <llama.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// Runs one chat generation straight through llama.cpp and prints its token counts and timings on a
// single line. The model is loaded and the prompt rendered and tokenized first; then the clock
// starts, the context is created, the whole prompt is decoded in one batch, and a loop samples one
// token and decodes it to get the logits for the next. The same batch object serves the prompt and
// each later token. Wrong usage exits with 2, a failed model load or decode with 1.
int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s MODEL CONTEXT MAX_TOKENS THREADS TEXT\n", argv[0]);
    return 2;
  }
  const int n_ctx = std::atoi(argv[2]);
  const int max_tokens = std::atoi(argv[3]);
  const int threads = std::atoi(argv[4]);
  llama_backend_init();
  // An empty callback silences the library's own logging, leaving the result line as the output.
  llama_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
  llama_model* model = llama_model_load_from_file(argv[1], llama_model_default_params());
  if (model == nullptr) return 1;
  const llama_vocab* vocab = llama_model_get_vocab(model);
  llama_chat_message message{"user", argv[5]};
  const char* tmpl = llama_model_chat_template(model, nullptr);
  std::string prompt(1 << 20, '\0');
  // The return value is the rendered length, which the resize below uses to cut the 1 MiB buffer
  // down to the actual prompt. A model without a template falls back to "chatml".
  const int n = llama_chat_apply_template(tmpl ? tmpl : "chatml", &message, 1, true, prompt.data(), prompt.size());
  prompt.resize(n);
  std::vector<llama_token> tokens(prompt.size() + 8);
  tokens.resize(llama_tokenize(vocab, prompt.data(), prompt.size(), tokens.data(), tokens.size(), true, true));

  // Context creation falls inside the timed span; model loading and tokenization do not.
  const auto started = std::chrono::steady_clock::now();
  llama_context_params params = llama_context_default_params();
  // A batch limit equal to the context size lets the whole prompt go into one decode call.
  params.n_ctx = params.n_batch = n_ctx;
  params.n_threads = params.n_threads_batch = threads;
  llama_context* ctx = llama_init_from_model(model, params);
  llama_batch batch = llama_batch_init(n_ctx, 0, 1);
  for (size_t i = 0; i < tokens.size(); ++i) {
    batch.token[i] = tokens[i];
    batch.pos[i] = static_cast<llama_pos>(i);
    batch.n_seq_id[i] = 1;
    batch.seq_id[i][0] = 0;
    // Only the last prompt token asks for logits, since sampling reads no others: with 5 tokens,
    // just i = 4.
    batch.logits[i] = i + 1 == tokens.size();
  }
  batch.n_tokens = static_cast<int>(tokens.size());
  if (llama_decode(ctx, batch) != 0) return 1;
  llama_sampler* chain = llama_sampler_chain_init(llama_sampler_chain_default_params());
  llama_sampler_chain_add(chain, llama_sampler_init_temp(0.8f));
  llama_sampler_chain_add(chain, llama_sampler_init_top_p(0.95f, 1));
  llama_sampler_chain_add(chain, llama_sampler_init_min_p(0.05f, 1));
  // The sampler that draws the token must come last, after the others have narrowed the
  // candidates. Its fixed seed keeps the draws repeatable.
  llama_sampler_chain_add(chain, llama_sampler_init_dist(1234));
  double first = 0;
  int generated = 0;
  char piece[256];
  // Stops at the token limit or when the context is full: 100 prompt tokens in a context of 128
  // leave room for 28.
  for (; generated < max_tokens && static_cast<int>(tokens.size()) + generated < n_ctx; ++generated) {
    // The index is that of the last decoded token: prompt size minus one on the first pass, 0
    // afterwards.
    const llama_token token = llama_sampler_sample(chain, ctx, batch.n_tokens - 1);
    llama_sampler_accept(chain, token);
    if (generated == 0) first = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // Leaving before the increment keeps the end token out of the completion count, though it
    // still sets the first-token time.
    if (llama_vocab_is_eog(vocab, token)) break;
    llama_token_to_piece(vocab, token, piece, sizeof piece, 0, true);
    batch.n_tokens = 0;
    batch.token[0] = token;
    // Positions continue after the prompt: 10 prompt tokens take 0 to 9, so the first generated
    // token gets 10.
    batch.pos[0] = static_cast<llama_pos>(tokens.size() + generated);
    batch.n_seq_id[0] = 1;
    batch.seq_id[0][0] = 0;
    batch.logits[0] = 1;
    batch.n_tokens = 1;
    if (llama_decode(ctx, batch) != 0) return 1;
  }
  const double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("%zu %d %.6f %.6f\n", tokens.size(), generated, first, total);
  llama_sampler_free(chain);
  llama_batch_free(batch);
  llama_free(ctx);
  llama_model_free(model);
  llama_backend_free();
  return 0;
}
