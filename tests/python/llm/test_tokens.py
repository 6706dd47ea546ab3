"""Token counters, the chat window, context windows and the API-key functions.

Exact counts are checked against the independent `tiktoken` package, run offline on the rank files in
data/tiktoken (its cache holds the same files, named by the SHA-1 of their download URL).
"""
import math
import os
import threading
import time

import pytest
import tiktoken

import travik
from travik import ChatMessage, ChatWindow, ContentPart, EstimateCounter, TiktokenCounter, TokenCounter

pytestmark = pytest.mark.usefixtures("offline_tiktoken")


def image_only():
    return ChatMessage.user_parts(parts=[ContentPart.image_url(url="https://example.com/a.png")])


# ---------------------------------------------------------------------------------------------------------------
# Heuristic counts


@pytest.mark.parametrize(
    "text, expected",
    [("", 0), ("Hello, world!", 4), ("é" * 7, 4), ("a", 1), ("abcdefg", 2), ("abcdefgh", 3), ("日本", 2)],
)
def test_estimate_tokens(text, expected):
    assert travik.estimate_tokens(text) == expected
    assert travik.estimate_tokens(text, context_size=5) == expected  # checked but unused
    assert travik.estimate_tokens(text, 2**64 - 1) == expected


def test_count_message_tokens_heuristic():
    assert travik.count_message_tokens([]) == 3
    assert travik.count_message_tokens([ChatMessage.system("You are helpful.")]) == 3 + 4 + 5
    assert travik.count_message_tokens([image_only()]) == 3 + 4
    # Text parts are joined by "\n": "ab\ncd" is 5 bytes, 2 tokens; the image part adds nothing.
    parts = ChatMessage.user_parts(
        parts=[ContentPart.text(text="ab"), ContentPart.image_url(url="https://e/x.png"), ContentPart.text(text="cd")]
    )
    assert travik.count_message_tokens([parts]) == 3 + 4 + 2
    # Role, tool-call id and name do not count; any sequence is accepted.
    tool = ChatMessage.tool_result_parts(call_id="call_" + "x" * 40, name="lookup", parts=[ContentPart.text(text="ok")])
    assert travik.count_message_tokens((tool, ChatMessage.user("ok"))) == 3 + 2 * (4 + 1)


def test_estimate_counter():
    default = EstimateCounter()
    assert default.context_size() == 128000
    assert default.count_tokens("Hello, world!") == 4  # chars_per_token None means 3.5
    assert EstimateCounter(chars_per_token=None).count_tokens("abcdefg") == 2

    counter = EstimateCounter(1000, 4.0)
    assert counter.context_size() == 1000
    assert counter.count_tokens("abcdefghi") == 3
    one_message = [ChatMessage.user("x" * 400)]  # 3 + 4 + 100
    assert counter.count_message_tokens(one_message) == 107
    assert counter.remaining_tokens(one_message) == 893
    over = [ChatMessage.user("x" * 4000), ChatMessage.user("x" * 720)]  # 3 + 4 + 1000 + 4 + 180 = 1191 > 1000
    assert counter.count_message_tokens(over) == 1191
    assert counter.remaining_tokens(over) == 0
    # The ratio is anything float() accepts.
    assert EstimateCounter(context_size=10, chars_per_token=2).count_tokens("abcde") == 3
    assert EstimateCounter(2**64 - 1).context_size() == 2**64 - 1


@pytest.mark.parametrize("ratio", [0.0, -1.0, float("nan"), float("inf")])
def test_estimate_counter_odd_ratios_never_crash(ratio):
    counter = EstimateCounter(chars_per_token=ratio)
    assert isinstance(counter.count_tokens("abc"), int)
    assert isinstance(counter.remaining_tokens([ChatMessage.user("abc")]), int)


# ---------------------------------------------------------------------------------------------------------------
# Exact counts


def reference_message_count(encoding, per_message, messages):
    """(role, text or None, tool_call_id or None) triples, counted the way the library counts chat messages."""
    total = 0
    for role, text, call_id in messages:
        total += per_message + len(encoding.encode(role))
        if text is not None:
            total += len(encoding.encode(text, allowed_special="all"))
        if call_id is not None:
            total += len(encoding.encode(call_id))
    return total + 3


@pytest.mark.parametrize(
    "model, encoding, per_message",
    [
        ("gpt-4o", "o200k_base", 3),
        ("gpt-4o-mini", "o200k_base", 3),  # by the prefix "gpt-4o-"
        ("gpt-4.1-nano", "o200k_base", 3),
        ("o3-mini", "o200k_base", 3),
        ("ft:gpt-4o:acme::abc", "o200k_base", 3),
        ("gpt-4", "cl100k_base", 3),
        ("gpt-3.5-turbo", "cl100k_base", 4),
        ("gpt-3.5-turbo-0125", "cl100k_base", 4),
        ("text-embedding-3-small", "cl100k_base", 3),
        ("text-davinci-003", "p50k_base", 3),
        ("davinci", "r50k_base", 3),
    ],
)
def test_tiktoken_counter_matches_tiktoken(model, encoding, per_message):
    reference = tiktoken.get_encoding(encoding)
    counter = TiktokenCounter(model=model)
    assert counter.context_size() == travik.get_context_window(model)
    text = "The quick brown fox, 日本語のテキスト, emoji 👍🏽 and <|endoftext|> in the middle.\n\tdef f(): return 1"
    assert counter.count_tokens(text) == len(reference.encode(text, allowed_special="all")), model
    assert counter.count_tokens("<|endoftext|>") == 1, model
    assert counter.count_tokens("") == 0

    messages = [
        ChatMessage.system("You are helpful."),
        ChatMessage.user(text),
        ChatMessage.assistant("Sure."),
        ChatMessage.tool_result_parts(call_id="call_abc123", name="lookup", parts=[ContentPart.text(text="42")]),
        image_only(),
    ]
    expected = reference_message_count(
        reference,
        per_message,
        [("system", "You are helpful.", None), ("user", text, None), ("assistant", "Sure.", None),
         ("tool", "42", "call_abc123"), ("user", None, None)],
    )
    assert counter.count_message_tokens(messages) == expected, model
    assert counter.remaining_tokens(messages) == counter.context_size() - expected
    assert counter.count_message_tokens([]) == 3
    assert counter.remaining_tokens([]) == counter.context_size() - 3


def test_tiktoken_counter_ignores_message_name_and_counts_call_id():
    counter = TiktokenCounter(model="gpt-4o")
    o200k = tiktoken.get_encoding("o200k_base")
    with_name = ChatMessage.tool_result_parts(call_id="c", name="a_long_tool_name_" * 4, parts=[ContentPart.text(text="x")])
    short_name = ChatMessage.tool_result_parts(call_id="c", name="f", parts=[ContentPart.text(text="x")])
    assert counter.count_message_tokens([with_name]) == counter.count_message_tokens([short_name])
    long_id = ChatMessage.tool_result_parts(call_id="call_" + "9" * 30, name="f", parts=[ContentPart.text(text="x")])
    assert (counter.count_message_tokens([long_id]) - counter.count_message_tokens([short_name])
            == len(o200k.encode("call_" + "9" * 30)) - len(o200k.encode("c")))
    # A parts content without text: the overhead and the role only.
    assert counter.count_message_tokens([image_only()]) == 3 + 3 + len(o200k.encode("user"))


def test_long_counts_let_other_threads_run():
    # One long piece of a few MB: another thread must make progress while it is counted, which it cannot
    # while the count holds the interpreter lock.
    counter = TiktokenCounter(model="gpt-4")
    text = "a" * 2_000_000
    ticks = []
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.001)

    ticker = threading.Thread(target=tick)
    ticker.start()
    try:
        started = time.monotonic()
        count = counter.count_tokens(text)
        finished = time.monotonic()
        messages = [ChatMessage.user(text)]
        assert counter.count_message_tokens(messages) == 4 + count + 3
        assert counter.remaining_tokens(messages) == 0
    finally:
        stop.set()
        ticker.join()
    assert count == 250_000
    third = (finished - started) / 3
    assert any(started + third <= at <= finished - third for at in ticks)


def test_tiktoken_counter_unknown_model():
    for model in ["llama-3", "GPT-4o", ""]:
        with pytest.raises(travik.UnsupportedError) as info:
            TiktokenCounter(model=model)
        assert str(info.value) == f"Unknown model for token counting: {model}: No tokenizer found for model {model}"
        assert isinstance(info.value, travik.TravikError)


# ---------------------------------------------------------------------------------------------------------------
# Argument errors


BAD_ARGUMENTS = [
    # (call, exception, message)
    (lambda: travik.estimate_tokens(5), TypeError, "argument 'text': 'int' object is not an instance of 'str'"),
    (lambda: travik.estimate_tokens("x", context_size=-1), OverflowError,
     "out of range integral type conversion attempted"),
    (lambda: travik.estimate_tokens("x", context_size=2**64), OverflowError,
     "out of range integral type conversion attempted"),
    (lambda: travik.estimate_tokens("x", context_size=1.5), TypeError, "argument 'context_size': "),
    (lambda: travik.count_message_tokens("hi"), TypeError, "argument 'messages': Can't extract `str` to `Vec`"),
    (lambda: travik.count_message_tokens([ChatMessage.user("a"), 1]), TypeError,
     "argument 'messages': 'int' object is not an instance of 'ChatMessage'"),
    (lambda: travik.count_message_tokens([None]), TypeError,
     "argument 'messages': 'None' is not an instance of 'ChatMessage'"),
    (lambda: travik.count_message_tokens(5), TypeError, "argument 'messages': "),
    (lambda: travik.count_message_tokens([], context_size=-1), OverflowError,
     "out of range integral type conversion attempted"),
    (lambda: travik.get_context_window(None), TypeError, "argument 'model': "),
    (lambda: EstimateCounter(-1), OverflowError, "out of range integral type conversion attempted"),
    (lambda: EstimateCounter("big"), TypeError, "argument 'context_size': "),
    (lambda: EstimateCounter(chars_per_token="fast"), TypeError, "argument 'chars_per_token': "),
    (lambda: EstimateCounter().count_tokens(b"bytes"), TypeError, "argument 'text': "),
    (lambda: EstimateCounter().count_message_tokens("hi"), TypeError, "argument 'messages': "),
    (lambda: EstimateCounter().remaining_tokens(["hi"]), TypeError,
     "argument 'messages': 'str' object is not an instance of 'ChatMessage'"),
    (lambda: TiktokenCounter(model=4), TypeError, "argument 'model': 'int' object is not an instance of 'str'"),
    (lambda: TiktokenCounter("gpt-4o"), TypeError, ""),  # keyword-only
    (lambda: TiktokenCounter(), TypeError, ""),
    (lambda: TiktokenCounter(model="gpt-4o").count_tokens(None), TypeError, "argument 'text': "),
    (lambda: TiktokenCounter(model="gpt-4o").count_tokens(b"x" * 20000), TypeError,
     "argument 'text': 'bytes' object is not an instance of 'str'"),
    (lambda: TiktokenCounter(model="gpt-4o").count_tokens("x" * 20000 + "\ud800"), UnicodeEncodeError,
     "'utf-8' codec can't encode character '\\ud800'"),
    (lambda: TiktokenCounter(model="gpt-4o").count_message_tokens("hi"), TypeError, "argument 'messages': "),
    (lambda: EstimateCounter.count_tokens(object(), "x"), TypeError,
     "'object' object is not an instance of 'EstimateCounter'"),
]


def test_argument_errors():
    for index, (call, exception, message) in enumerate(BAD_ARGUMENTS):
        with pytest.raises(exception) as info:
            call()
        assert str(info.value).startswith(message), (index, str(info.value))


# ---------------------------------------------------------------------------------------------------------------
# TokenCounter as a base class


def test_token_counter_base_raises_after_converting_its_argument():
    base = TokenCounter()
    cases = [
        (lambda: base.count_tokens("x"), "subclass must override count_tokens()"),
        (lambda: base.count_message_tokens([ChatMessage.user("x")]), "subclass must override count_message_tokens()"),
        (lambda: base.context_size(), "subclass must override context_size()"),
        (lambda: base.remaining_tokens([]), "subclass must override count_message_tokens()"),
    ]
    for call, text in cases:
        with pytest.raises(NotImplementedError) as info:
            call()
        assert str(info.value) == text
    bad = [
        (lambda: base.count_tokens(1), "argument '_text': "),
        (lambda: base.count_message_tokens("hi"), "argument '_messages': "),
        (lambda: base.remaining_tokens([3]), "argument 'messages': 'int' object is not an instance of 'ChatMessage'"),
    ]
    for call, text in bad:
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value).startswith(text), str(info.value)
    with pytest.raises(TypeError):
        TokenCounter(1)


def test_python_subclass_of_token_counter():
    class FourCharCounter(TokenCounter):
        def __init__(self, window):
            super().__init__()
            self.window = window

        def count_tokens(self, text):
            return math.ceil(len(text) / 4)

        def count_message_tokens(self, messages):
            return sum(4 + self.count_tokens(m.content or "") for m in messages) + 3

        def context_size(self):
            return self.window

    counter = FourCharCounter(100)
    assert isinstance(counter, TokenCounter)
    assert counter.count_tokens("abcdefgh") == 2
    assert counter.count_message_tokens([ChatMessage.user("abcd")]) == 8
    assert counter.context_size() == 100
    # The base remaining_tokens never calls the overrides.
    with pytest.raises(NotImplementedError, match=r"^subclass must override count_message_tokens\(\)$"):
        counter.remaining_tokens([])

    class Bare(TokenCounter):  # no constructor of its own
        pass

    with pytest.raises(NotImplementedError, match=r"count_tokens\(\)"):
        Bare().count_tokens("x")


def test_counter_class_shapes():
    assert isinstance(EstimateCounter(), TokenCounter)
    assert isinstance(TiktokenCounter(model="gpt-4o"), TokenCounter)
    for final in (EstimateCounter, TiktokenCounter, ChatWindow):
        with pytest.raises(TypeError):
            type("Sub", (final,), {})
    assert TokenCounter.__text_signature__ == "()"
    assert EstimateCounter.__text_signature__ == "(context_size=128000, chars_per_token=None)"
    assert TiktokenCounter.__text_signature__ == "(*, model)"
    assert ChatWindow.__text_signature__ == "(max_tokens)"
    assert TokenCounter.__doc__.startswith("Abstract base class for token counters.")
    assert EstimateCounter.__doc__.startswith("Lightweight heuristic token counter (chars-per-token ratio).")
    assert TiktokenCounter.__doc__.startswith("Exact BPE token counter")
    assert ChatWindow.__doc__.startswith("A token-windowed conversation memory.")
    assert TokenCounter.__module__ == "builtins"
    assert travik.get_context_window.__text_signature__ == "(model)"
    assert travik.get_context_window.__doc__.startswith("Best-effort context window size for a model id.")
    assert travik.estimate_tokens.__text_signature__ == "(text, context_size=128000)"
    assert travik.count_message_tokens.__text_signature__ == "(messages, context_size=128000)"
    with pytest.raises(AttributeError):
        EstimateCounter().context_size = 5
    for name in ["TokenCounter", "EstimateCounter", "TiktokenCounter", "ChatWindow", "estimate_tokens",
                 "count_message_tokens", "get_context_window", "env_var_for_provider", "resolve_api_key"]:
        assert name in travik.__all__, name


# ---------------------------------------------------------------------------------------------------------------
# Context windows and provider keys


@pytest.mark.parametrize(
    "model, window",
    [
        ("gpt-4.1", 1048576), ("gpt-4.1-mini", 1048576), ("gpt-4o", 128000), ("gpt-4o-mini", 128000),
        ("chatgpt-4o-latest", 128000), ("o3", 200000), ("o3-mini", 200000), ("o4-mini", 200000),
        ("claude-3-5-sonnet", 200000), ("my-claude", 200000), ("gemini-2.5-pro", 1048576),
        ("gemini-2.0-flash", 1048576), ("gemini-1.5-pro", 128000), ("GPT-4o", 128000), ("GPT-4.1", 128000),
        ("foo3bar", 200000), ("gpt-3.5-turbo", 128000), ("", 128000), ("llama-3", 128000),
    ],
)
def test_get_context_window(model, window):
    assert travik.get_context_window(model) == window
    assert travik.get_context_window(model=model) == window


def test_env_var_for_provider():
    for provider, variable in travik.PROVIDER_ENV_VARS:
        assert travik.env_var_for_provider(provider) == variable
    assert len(travik.PROVIDER_ENV_VARS) == 15
    assert travik.env_var_for_provider("bedrock") == "AWS_ACCESS_KEY_ID"
    assert travik.env_var_for_provider(provider="fal") == "FAL_KEY"
    for unknown in ["OpenAI", "openai_compat", " openai", "openai ", ""]:
        assert travik.env_var_for_provider(unknown) is None, unknown
    with pytest.raises(TypeError, match="^argument 'provider': "):
        travik.env_var_for_provider(None)


def test_resolve_api_key(monkeypatch):
    monkeypatch.delenv("OPENAI_API_KEY", raising=False)
    missing = "no API key for openai: set the OPENAI_API_KEY environment variable or pass api_key in options"
    unknown = "no API key for Acme Co: pass api_key in options (no known environment variable for this provider)"

    assert travik.resolve_api_key("openai", explicit="sk-explicit") == "sk-explicit"
    assert travik.resolve_api_key("openai", explicit="  ") == "  "  # not trimmed
    assert travik.resolve_api_key("Acme Co", explicit="k") == "k"
    cases = [
        (lambda: travik.resolve_api_key("openai"), missing),
        (lambda: travik.resolve_api_key("openai", explicit=""), missing),
        (lambda: travik.resolve_api_key("Acme Co"), unknown),
    ]
    for call, text in cases:
        with pytest.raises(travik.AuthError) as info:
            call()
        assert str(info.value) == text

    monkeypatch.setenv("OPENAI_API_KEY", "")  # empty counts as unset
    with pytest.raises(travik.AuthError):
        travik.resolve_api_key("openai")
    monkeypatch.setitem(os.environb, b"OPENAI_API_KEY", b"sk-\xff")  # not valid UTF-8: unset
    with pytest.raises(travik.AuthError, match="^no API key for openai: set the OPENAI_API_KEY"):
        travik.resolve_api_key("openai")
    monkeypatch.setenv("OPENAI_API_KEY", " sk-env ")
    assert travik.resolve_api_key("openai") == " sk-env "
    assert travik.resolve_api_key("openai", explicit="") == " sk-env "
    assert travik.resolve_api_key(provider="openai", explicit=None) == " sk-env "

    with pytest.raises(TypeError):
        travik.resolve_api_key("openai", "sk-positional")
    with pytest.raises(TypeError, match="^argument 'explicit': "):
        travik.resolve_api_key("openai", explicit=5)
    with pytest.raises(TypeError, match="^argument 'provider': "):
        travik.resolve_api_key(b"openai")


# ---------------------------------------------------------------------------------------------------------------
# ChatWindow


def contents(window):
    return [(m.role, m.content) for m in window.messages()]


def test_new_window():
    window = ChatWindow(4096)
    assert len(window) == 0
    assert window.token_count() == 3
    assert window.remaining_tokens() == 4093
    assert repr(window) == "ChatWindow(messages=0, tokens=3)"
    assert ChatWindow(max_tokens=2).remaining_tokens() == 0
    assert ChatWindow(2**64 - 1).remaining_tokens() == 2**64 - 4


def test_window_eviction_rules():
    # (budget, messages to add as (role, text), expected (role, text) left, expected count)
    cases = [
        # A message that alone breaks the budget evicts itself.
        (100, [("user", "x" * 1000)], [], 3),
        # 3 + 4 + 2 = 9 fits; the user message (9 + 4 + 1 = 14) is evicted again.
        (10, [("system", "s" * 7), ("user", "u")], [("system", "s" * 7)], 9),
        # System messages stay even over budget.
        (20, [("system", "a" * 35), ("user", "b" * 35), ("system", "c" * 35)],
         [("system", "a" * 35), ("system", "c" * 35)], 31),
        # A budget of 0 evicts every non-system message.
        (0, [("user", "a"), ("system", "s"), ("assistant", "b"), ("user", "")], [("system", "s")], 8),
        # Oldest non-system first, even when a newer one is larger: 3 + (4+1) + (4+29) = 41 > 40.
        (40, [("user", "a" * 3), ("user", "b" * 100)], [("user", "b" * 100)], 36),
        (44, [("user", "a" * 3), ("assistant", "b" * 100), ("user", "c" * 3)],
         [("assistant", "b" * 100), ("user", "c" * 3)], 41),
        # Several evictions in one add; system messages in between keep their places.
        (30, [("user", "a" * 7), ("system", "s"), ("user", "b" * 7), ("user", "c" * 49)],
         [("system", "s"), ("user", "c" * 49)], 26),
    ]
    makers = {"system": ChatMessage.system, "user": ChatMessage.user, "assistant": ChatMessage.assistant}
    for index, (budget, added, left, count) in enumerate(cases):
        window = ChatWindow(budget)
        for role, text in added:
            window.add(makers[role](text))
            assert window.token_count() <= budget or all(r == "system" for r, _ in contents(window)), index
        assert contents(window) == left, index
        assert window.token_count() == count, index
        assert len(window) == len(left), index
        assert window.remaining_tokens() == max(budget - count, 0), index
        assert repr(window) == f"ChatWindow(messages={len(left)}, tokens={count})", index


def test_window_counts_text_of_parts_and_not_images():
    window = ChatWindow(1000)
    window.add(image_only())
    assert window.token_count() == 7
    window.add(ChatMessage.user_parts(parts=[ContentPart.text(text="abc"), ContentPart.text(text="def")]))
    assert window.token_count() == 7 + 4 + 2  # "abc\ndef" is 7 bytes
    window.add(ChatMessage.user("é" * 7))  # 14 bytes
    assert window.token_count() == 13 + 4 + 4


def test_window_messages_are_copies_and_clear_empties():
    window = ChatWindow(1000)
    original = ChatMessage.user("hello")
    window.add(original)
    window.add(ChatMessage.system("rules"))
    listed = window.messages()
    listed.clear()
    assert contents(window) == [("user", "hello"), ("system", "rules")]
    assert window.messages()[0] is not original

    window.clear()
    assert len(window) == 0 and window.messages() == []
    window.clear()
    assert repr(window) == "ChatWindow(messages=0, tokens=3)"
    window.add(ChatMessage.user("again"))
    assert contents(window) == [("user", "again")]


def test_window_argument_errors():
    window = ChatWindow(100)
    window.add(ChatMessage.user("keep"))
    cases = [
        (lambda: window.add("hi"), TypeError, "argument 'message': 'str' object is not an instance of 'ChatMessage'"),
        (lambda: window.add(None), TypeError, "argument 'message': 'None' is not an instance of 'ChatMessage'"),
        (lambda: ChatWindow(-1), OverflowError, "out of range integral type conversion attempted"),
        (lambda: ChatWindow(2**64), OverflowError, "out of range integral type conversion attempted"),
        (lambda: ChatWindow("100"), TypeError, "argument 'max_tokens': "),
        (lambda: ChatWindow(None), TypeError, "argument 'max_tokens': "),
        (lambda: ChatWindow(), TypeError, ""),
        (lambda: ChatWindow.token_count(object()), TypeError, "'object' object is not an instance of 'ChatWindow'"),
    ]
    for index, (call, exception, text) in enumerate(cases):
        with pytest.raises(exception) as info:
            call()
        assert str(info.value).startswith(text), (index, str(info.value))
    assert contents(window) == [("user", "keep")]
    with pytest.raises(AttributeError):
        window.max_tokens = 5
