"""Exact token counts against the independent `tiktoken` package, both reading the rank files in data/tiktoken.

tiktoken runs offline: its cache directory holds the same files, each named by the SHA-1 of its download URL.
"""
import random

import pytest
import tiktoken
from tiktoken.load import load_tiktoken_bpe

BASE_URL = "https://openaipublic.blob.core.windows.net/encodings/"
ENCODINGS = ["cl100k_base", "o200k_base", "p50k_base", "p50k_edit", "r50k_base", "gpt2"]


@pytest.fixture(scope="module")
def hooks(offline_tiktoken):
    import _travik_testing

    return _travik_testing


def reference(name):
    if name != "gpt2":
        return tiktoken.get_encoding(name)
    # tiktoken's own gpt2 reads other files; the ranks, pattern and special token equal r50k_base's.
    r50k = tiktoken.get_encoding("r50k_base")
    return tiktoken.Encoding(
        name="gpt2",
        pat_str=r50k._pat_str,
        mergeable_ranks=load_tiktoken_bpe(f"{BASE_URL}r50k_base.tiktoken"),
        special_tokens={"<|endoftext|>": 50256},
    )


def random_text(rng, length):
    out = []
    for _ in range(length):
        r = rng.random()
        if r < 0.3:
            out.append(chr(rng.randrange(0x20, 0x7F)))
        elif r < 0.4:
            out.append(rng.choice(" \t\n\r\x0b\x0c\x85\xa0\u1680\u2000\u2028\u3000\u180e\u200b"))
        elif r < 0.5:
            out.append(rng.choice(["'s", "'S", "'\u017f", "'LL", "'re", "'Ve", "'d", "<|endoftext|>", "<|fim_"]))
        else:
            cp = rng.randrange(0x80, 0x110000)
            out.append(chr(cp if not 0xD800 <= cp < 0xE000 else 0xFFFD))
    return "".join(out)


CORPUS = {
    "english": "The quick brown fox jumps over the lazy dog. It's 3.14159 o'clock; we'll see, I'd say THEY'RE late!",
    "contractions": "don't DON'T she'S we'LL they'Re I'M it'ſ 'll 'Ll 's's",
    "code": 'def add(a, b):\n    """Sum."""\n    return a+b  # 1234567\n\n\tif (x != y) { y->z[0] = "\\n"; }\r\n',
    "cjk": "日本語のテキストです。中文文本，我们今天去公园散步。한국어 텍스트입니다.",
    "emoji": "emoji 👍🏽🎉👨‍👩‍👧‍👦 flags 🇫🇷🇯🇵 and ✔︎ marks",
    "whitespace": "a" + " " * 300 + "b\n\n\n   \n\t\t  c" + "\n" * 200 + " " * 50 + "\r\n\r\n end   ",
    "special": "<|endoftext|>start<|fim_prefix|>mid<|fim_middle|><|fim_suffix|><|endofprompt|> <|endoftext",
    "numbers": "1 12 123 1234 12345 123456 ١٢٣٤ ½ ⅔ 10,000.50",
    "scripts": "Привет мир! Γειά σου κόσμε. مرحبا بالعالم שלום עולם नमस्ते दुनिया ΑΒΓ ǅ ǈ ﬁ",
    "marks": "e\u0301 a\u0308 n\u0303 \u0915\u094d\u0937 \U00031350x \U00013460'h \U00010D4A",
    "long-letters": "A" * 5000 + "a" * 5000 + "Ab" * 2000,
}


@pytest.mark.parametrize("name", ENCODINGS)
def test_corpus_encodes_identically(hooks, name):
    ref = reference(name)
    for label, text in CORPUS.items():
        expected = ref.encode(text, allowed_special="all")
        assert hooks.tokens_encode(name, text) == expected, (name, label)
        assert hooks.tokens_count(name, text) == len(expected), (name, label)


@pytest.mark.parametrize("name", ["cl100k_base", "o200k_base", "r50k_base"])
def test_random_unicode_encodes_identically(hooks, name):
    ref = reference(name)
    rng = random.Random(f"parity-{name}")
    for case in range(400):
        text = random_text(rng, rng.randrange(1, 80))
        assert hooks.tokens_encode(name, text) == ref.encode(text, allowed_special="all"), (case, text)


@pytest.mark.parametrize("name", ["cl100k_base", "o200k_base"])
def test_a_piece_of_megabytes_encodes_identically(hooks, name):
    # One run of letters of over 2 MB is one piece: its merge takes arrays far larger than any short text's.
    to_letters = bytes(b"aaaabcdeinorst"[i % 14] for i in range(256))
    letters = random.Random(f"long-{name}").randbytes(20_000).translate(to_letters)
    text = letters.decode() + "a" * 2_200_000 + letters.decode()
    expected = reference(name).encode(text)
    assert hooks.tokens_count(name, text) == len(expected)
    assert hooks.tokens_encode(name, text) == expected


def test_counter_uses_the_model_table(hooks):
    text = CORPUS["english"] + CORPUS["cjk"]
    assert hooks.tokens_counter_count("gpt-4o-mini", text) == len(reference("o200k_base").encode(text))
    assert hooks.tokens_counter_count("gpt-3.5-turbo", text) == len(reference("cl100k_base").encode(text))
    with pytest.raises(ValueError, match="^unsupported: Unknown model for token counting: llama-3: "
                                         "No tokenizer found for model llama-3$"):
        hooks.tokens_counter_count("llama-3", "x")
