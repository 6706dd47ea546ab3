// Python token counters: the subclassable TokenCounter, the heuristic EstimateCounter, the exact
// TiktokenCounter, and the module functions estimate_tokens and count_message_tokens.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <cstdint>
#include <span>
#include <vector>

#include "llm/counting/estimate.h"
#include "llm/counting/message_text.h"
#include "llm/counting/tiktoken_counter.h"
#include "python/bridge/args.h"
#include "python/bridge/classes.h"
#include "python/bridge/errors.h"
#include "python/bridge/instance.h"
#include "python/bridge/str_view.h"
#include "python/bridge/unlocked.h"
#include "python/families.h"
#include "python/types/messages.h"

namespace nb = nanobind;

namespace travik::python::types {

namespace {

using llm::counting::MessageText;

// Default for EstimateCounter and for both module functions. The docstrings and nb::sig strings
// below spell it out as 128000, so a change of the core constant has to be carried into them by
// hand.
constexpr std::uint64_t kDefaultContextSize = llm::counting::EstimateCounter::kDefaultContextSize;

// Empty, with no virtual functions: C++ code never counts through it. It exists so that the
// concrete counters share a Python base class and isinstance(x, TokenCounter) holds for them.
struct PyTokenCounter {};

struct PyEstimateCounter : PyTokenCounter {
  llm::counting::EstimateCounter counter;
};

// The core counter comes out of a create() that can fail, so the wrapper is built around a
// finished one, where PyEstimateCounter starts from a default and is assigned afterwards.
struct PyTiktokenCounter : PyTokenCounter {
  explicit PyTiktokenCounter(llm::counting::TiktokenCounter c) : counter(std::move(c)) {}
  llm::counting::TiktokenCounter counter;
};

// What counting reads of each ChatMessage of a sequence (never a str), copied out before any counting.
std::vector<MessageText> message_texts(nb::handle messages, const char* argument) {
  // The list is checked and copied in full before the caller counts anything, so one item that is
  // not a ChatMessage fails the whole call. The result holds no Python objects, which is what lets
  // the count run without the interpreter lock.
  bridge::SequenceItems items(messages, argument);
  std::vector<MessageText> out;
  out.reserve(items.size());
  for (PyObject* item : items) {
    out.push_back(llm::counting::message_text(bridge::arg_instance<types::PyChatMessage>(item, argument).record));
  }
  return out;
}

// Counts over more bytes than this run without the interpreter lock, so other Python threads go on meanwhile.
constexpr std::size_t kUnlockedCountBytes = 16 * 1024;

// count() over copies the caller made of every Python value it reads, without the lock when `bytes` is large.
template <class Count>
auto count_unlocked_if_long(std::size_t bytes, Count&& count) {
  // The limit itself still counts as short: 16384 bytes are counted with the lock held, 16385
  // without it.
  if (bytes <= kUnlockedCountBytes) return count();
  // The guard lives until count() has returned or thrown. Within that span `count` must not touch
  // a Python object, nor call anything that does.
  bridge::Unlocked unlocked;
  return count();
}

// The four counting methods of a counter class over its core counter (`Py::counter`).
template <class Py>
void define_counter_methods(nb::class_<Py, PyTokenCounter>& cls) {
  // A copy of the counter: it shares whatever immutable tables the core one holds.
  auto receiver = [](nb::handle self) { return bridge::self_instance<Py>(self).counter; };
  cls.def(
         "count_tokens",
         [receiver](nb::handle self, nb::handle text) {
           // The copy is made while the lock is held, so the count does not read the Python
           // object's own counter while other threads run.
           const auto counter = receiver(self);
           // A view, not a copy: it is usable only as long as the str behind it. The running call
           // holds a reference to its `text` argument, which covers the count below.
           const std::string_view value = bridge::arg_str_view(text, "text");
           return count_unlocked_if_long(value.size(), [&] { return counter.count_tokens(value); });
         },
         nb::arg("text").none(), nb::sig("def count_tokens(self, text)"))
      .def(
          "count_message_tokens",
          [receiver](nb::handle self, nb::handle messages) {
            const auto counter = receiver(self);
            const auto texts = message_texts(messages, "messages");
            // The size is that of the whole list, not of one message: 100 messages of 200 counted
            // bytes make 20000, above the limit, although each of them is short.
            return count_unlocked_if_long(llm::counting::counted_bytes(texts),
                                          [&] { return counter.count_message_tokens(texts); });
          },
          nb::arg("messages").none(), nb::sig("def count_message_tokens(self, messages)"))
      .def(
          "context_size", [](nb::handle self) { return bridge::self_instance<Py>(self).counter.context_window(); },
          nb::sig("def context_size(self)"))
      .def(
          "remaining_tokens",
          [receiver](nb::handle self, nb::handle messages) {
            // Goes to the core counter's own remaining_tokens and not back through Python. Nothing
            // is bypassed by that, since both classes using this template are final and have no
            // overriding subclasses.
            const auto counter = receiver(self);
            const auto texts = message_texts(messages, "messages");
            return count_unlocked_if_long(llm::counting::counted_bytes(texts),
                                          [&] { return counter.remaining_tokens(texts); });
          },
          nb::arg("messages").none(), nb::sig("def remaining_tokens(self, messages)"));
  bridge::finish_class(cls);
}

const char* const kTokenCounterDoc =
    "TokenCounter()\n--\n\n"
    "Abstract base class for token counters.\n\n"
    "Subclasses override `count_tokens`, `count_message_tokens` and `context_size` to plug in a custom\n"
    "counting strategy. The default implementations raise `NotImplementedError` (so does `remaining_tokens`,\n"
    "which a subclass overrides too when it needs it).\n\n"
    "Example::\n\n"
    "    class FourCharCounter(TokenCounter):\n"
    "        def count_tokens(self, text):\n"
    "            return (len(text) + 3) // 4\n\n"
    "        def count_message_tokens(self, messages):\n"
    "            return sum(4 + self.count_tokens(m.content or \"\") for m in messages) + 3\n\n"
    "        def context_size(self):\n"
    "            return 8192\n";

// The base can be instantiated; it is the methods that raise. Each first checks its receiver and
// arguments, so a call with a wrong type gets an argument error and only a well-formed one gets
// NotImplementedError.
void define_token_counter(nb::module_& m) {
  nb::class_<PyTokenCounter> cls(m, "TokenCounter", kTokenCounterDoc);
  cls.def("__init__", [](PyTokenCounter* self) { new (self) PyTokenCounter(); })
      .def(
          "count_tokens",
          [](nb::handle self, nb::handle text) {
            bridge::self_instance<PyTokenCounter>(self);
            // Converted only for the check, the result is dropped. The parameter is really named
            // `_text` on the base, so a keyword call written for the built-in counters, text=...,
            // does not match it.
            bridge::arg_str(text, "_text");
            bridge::raise_not_implemented("subclass must override count_tokens()");
          },
          nb::arg("_text").none(), nb::sig("def count_tokens(self, _text)"), "Count tokens in a raw text string.")
      .def(
          "count_message_tokens",
          [](nb::handle self, nb::handle messages) {
            bridge::self_instance<PyTokenCounter>(self);
            // The copies are thrown away; the call is there to reject a bad sequence or item
            // before the method raises.
            message_texts(messages, "_messages");
            bridge::raise_not_implemented("subclass must override count_message_tokens()");
          },
          nb::arg("_messages").none(), nb::sig("def count_message_tokens(self, _messages)"),
          "Count tokens for a list of chat messages, including per-message overhead.")
      .def(
          "context_size",
          [](nb::handle self) {
            bridge::self_instance<PyTokenCounter>(self);
            bridge::raise_not_implemented("subclass must override context_size()");
          },
          nb::sig("def context_size(self)"), "Maximum context window size (tokens) for the model this counter targets.")
      .def(
          "remaining_tokens",
          [](nb::handle self, nb::handle messages) {
            // Never dispatches to a subclass's overrides: a subclass that wants this overrides it too.
            bridge::self_instance<PyTokenCounter>(self);
            message_texts(messages, "messages");
            bridge::raise_not_implemented("subclass must override count_message_tokens()");
          },
          nb::arg("messages").none(), nb::sig("def remaining_tokens(self, messages)"),
          "Number of tokens remaining after the given prompt.");
  bridge::finish_class(cls);
}

// Naming PyTokenCounter as the base makes nanobind look up its Python type when the class is
// created, so define_token_counter must have run.
void define_estimate_counter(nb::module_& m) {
  nb::class_<PyEstimateCounter, PyTokenCounter> cls(
      m, "EstimateCounter", nb::is_final(),
      "EstimateCounter(context_size=128000, chars_per_token=None)\n--\n\n"
      "Lightweight heuristic token counter (chars-per-token ratio).\n\n"
      "The default ratio is 3.5 chars per token, a reasonable approximation for English BPE\n"
      "tokenisation. Needs no data files.");
  cls.def(
      "__init__",
      [](PyEstimateCounter* self, nb::handle context_size, nb::handle chars_per_token) {
        // Both arguments are converted before anything is constructed in `self`, so a bad one
        // leaves the storage untouched.
        auto size = bridge::arg_u64(context_size, "context_size");
        auto ratio = bridge::arg_opt_f64(chars_per_token, "chars_per_token");
        auto* made = new (self) PyEstimateCounter();
        // None selects the default ratio; any number given is passed on as converted, with no
        // range check here.
        made->counter = {size, ratio.value_or(llm::counting::kDefaultCharsPerToken)};
      },
      nb::arg("context_size").none() = nb::int_(kDefaultContextSize), nb::arg("chars_per_token").none() = nb::none());
  define_counter_methods(cls);
}

void define_tiktoken_counter(nb::module_& m) {
  nb::class_<PyTiktokenCounter, PyTokenCounter> cls(
      m, "TiktokenCounter", nb::is_final(),
      "TiktokenCounter(*, model)\n--\n\n"
      "Exact BPE token counter using OpenAI's tiktoken encodings.\n\n"
      "The encoding is chosen by model name (exact names first, then model-family prefixes) and loaded\n"
      "once per process; build a counter once and reuse it. Raises UnsupportedError for a model with no\n"
      "known encoding.");
  cls.def(
      "__init__",
      [](PyTiktokenCounter* self, nb::handle model) {
        // create() reports an unknown model through its result, not by throwing.
        // raise_travik_error turns that into the Python exception and must not return, because the
        // next line moves the counter out of the result.
        auto counter = llm::counting::TiktokenCounter::create(bridge::arg_str(model, "model"));
        if (!counter) bridge::raise_travik_error(counter.error());
        new (self) PyTiktokenCounter(std::move(*counter));
      },
      nb::kw_only(), nb::arg("model").none());
  define_counter_methods(cls);
}

void define_functions(nb::module_& m) {
  m.def(
      "estimate_tokens",
      [](nb::handle text, nb::handle context_size) {
        // `text` is converted before `context_size`, so it is the one reported when both are bad.
        auto value = bridge::arg_str(text, "text");
        bridge::arg_u64(context_size, "context_size");  // checked, otherwise unused
        // For the docstring's example, "Hello, world!" has 13 characters: 13 / 3.5 is about 3.7,
        // reported as 4.
        return llm::counting::estimate_tokens(value);
      },
      nb::arg("text").none(), nb::arg("context_size").none() = nb::int_(kDefaultContextSize),
      nb::sig("def estimate_tokens(text, context_size=128000)"),
      "Estimate the number of tokens in a text using a lightweight heuristic\n"
      "(about 3.5 characters per token).\n\n"
      "Args:\n"
      "    text: The text to estimate.\n"
      "    context_size: Context window of the target model (default 128000); not used by the estimate.\n\n"
      "Example::\n\n"
      "    >>> estimate_tokens(\"Hello, world!\")\n"
      "    4\n");
  m.def(
      "count_message_tokens",
      [](nb::handle messages, nb::handle context_size) {
        auto texts = message_texts(messages, "messages");
        bridge::arg_u64(context_size, "context_size");  // checked, otherwise unused
        // Takes no counter, so a chars_per_token set on some EstimateCounter has no influence on
        // this function.
        return llm::counting::estimate_message_list_tokens(texts);
      },
      nb::arg("messages").none(), nb::arg("context_size").none() = nb::int_(kDefaultContextSize),
      nb::sig("def count_message_tokens(messages, context_size=128000)"),
      "Estimate the tokens of a list of chat messages, including per-message overhead\n"
      "(role markers, separators).\n\n"
      "Args:\n"
      "    messages: A list of ChatMessage objects.\n"
      "    context_size: Context window of the target model (default 128000); not used by the estimate.\n");
}

}  // namespace

// The base class has to come first: the two concrete counters name it as their parent and cannot
// be created before it is registered. The module functions depend on none of the three classes.
void register_tokens(nb::module_& m) {
  define_token_counter(m);
  define_estimate_counter(m);
  define_tiktoken_counter(m);
  define_functions(m);
}

}  // namespace travik::python::types
