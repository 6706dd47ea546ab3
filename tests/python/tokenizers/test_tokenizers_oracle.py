"""The tokenizer.json library against the reference `tokenizers` package on the same files: ids, type ids,
attention masks, special-token masks, token texts and offsets on a table of hard texts, for every model
family, single texts, pairs and batches, with the files' own truncation and padding; and decoding."""
import json

import pytest

tokenizers = pytest.importorskip("tokenizers")

import tokenizer_fixtures as fx  # noqa: E402


@pytest.fixture(scope="module")
def native():
    import _travik_testing

    return _travik_testing


_BUILT = {}


def pipeline(name):
    if name not in _BUILT:
        _BUILT[name] = fx.build(name)
    return _BUILT[name]


def both(tok_json, native):
    return tokenizers.Tokenizer.from_str(tok_json), native.TestTokenizer.from_json(tok_json)


def expect(ref_encoding, with_offsets=True):
    out = {
        "ids": ref_encoding.ids,
        "type_ids": ref_encoding.type_ids,
        "tokens": ref_encoding.tokens,
        "attention_mask": ref_encoding.attention_mask,
        "special_tokens_mask": ref_encoding.special_tokens_mask,
    }
    if with_offsets:
        out["offsets"] = [tuple(o) for o in ref_encoding.offsets]
    return out


def got(encoding):
    out = dict(encoding)
    if "offsets" in out:
        out["offsets"] = [tuple(o) for o in out["offsets"]]
    return out


@pytest.mark.parametrize("name", fx.PIPELINES)
def test_single_texts_match_the_reference(native, name):
    ref, ours = both(pipeline(name), native)
    for add_special in (True, False):
        for text in fx.HARD_TEXTS:
            assert got(ours.encode(text, add_special)) == expect(ref.encode(text, add_special_tokens=add_special)), (
                name, add_special, text)


@pytest.mark.parametrize("name", fx.PIPELINES)
def test_pairs_match_the_reference(native, name):
    ref, ours = both(pipeline(name), native)
    pairs = list(zip(fx.HARD_TEXTS, reversed(fx.HARD_TEXTS)))
    for add_special in (True, False):
        for a, b in pairs:
            assert got(ours.encode_pair(a, b, add_special)) == expect(
                ref.encode(a, b, add_special_tokens=add_special), with_offsets=False), (name, a, b)


@pytest.mark.parametrize("name", fx.PIPELINES)
def test_decode_matches_the_reference(native, name):
    ref, ours = both(pipeline(name), native)
    for text in fx.HARD_TEXTS:
        ids = ref.encode(text).ids
        for skip in (True, False):
            assert ours.decode(ids, skip) == ref.decode(ids, skip_special_tokens=skip), (name, text, skip)


@pytest.mark.parametrize("name", fx.PIPELINES)
def test_vocabulary_lookups_match_the_reference(native, name):
    ref, ours = both(pipeline(name), native)
    vocab = ref.get_vocab(with_added_tokens=True)
    assert ours.vocab_size() == ref.get_vocab_size(with_added_tokens=True)
    for token, token_id in vocab.items():
        assert ours.token_to_id(token) == token_id
        assert ours.id_to_token(token_id) == ref.id_to_token(token_id)
    assert ours.token_to_id("no-such-token-anywhere") is None


SETTINGS = [
    ("longest-first-8", {"direction": "Right", "max_length": 8, "strategy": "LongestFirst", "stride": 0}, None),
    ("longest-first-left-7", {"direction": "Left", "max_length": 7, "strategy": "LongestFirst", "stride": 0}, None),
    ("only-first-12", {"direction": "Right", "max_length": 12, "strategy": "OnlyFirst", "stride": 0}, None),
    ("fixed-16", None, {"strategy": {"Fixed": 16}, "direction": "Right", "pad_to_multiple_of": None, "pad_id": 3,
                        "pad_type_id": 0, "pad_token": "[PAD]"}),
    ("batch-longest-left-multiple", None, {"strategy": "BatchLongest", "direction": "Left", "pad_to_multiple_of": 8,
                                           "pad_id": 3, "pad_type_id": 1, "pad_token": "[PAD]"}),
    ("both", {"direction": "Right", "max_length": 10, "strategy": "LongestFirst", "stride": 0},
     {"strategy": "BatchLongest", "direction": "Right", "pad_to_multiple_of": None, "pad_id": 3, "pad_type_id": 0,
      "pad_token": "[PAD]"}),
]


@pytest.mark.parametrize("name", ["bert", "gpt2", "unigram", "roberta"])
@pytest.mark.parametrize("label,truncation,padding", SETTINGS, ids=[s[0] for s in SETTINGS])
def test_truncation_and_padding_from_the_file(native, name, label, truncation, padding):
    tok_json = fx.with_settings(pipeline(name), truncation=truncation, padding=padding)
    ref, ours = both(tok_json, native)
    texts = [t for t in fx.HARD_TEXTS if t]
    batch = ours.encode_batch(texts, True)
    for encoding, expected in zip(batch, ref.encode_batch(texts, add_special_tokens=True)):
        assert got(encoding) == expect(expected), (label, name)
    for text in fx.HARD_TEXTS:
        assert got(ours.encode(text, True)) == expect(ref.encode(text)), (label, name, text)
    for a, b in zip(texts, reversed(texts)):
        try:
            expected = expect(ref.encode(a, b), with_offsets=False)
        except Exception:  # the reference refuses this pair: so must we
            with pytest.raises(ValueError):
                ours.encode_pair(a, b, True)
            continue
        assert got(ours.encode_pair(a, b, True)) == expected, (label, name, a, b)


ADDED = [
    {"id": 1000, "content": "<mark>", "single_word": False, "lstrip": False, "rstrip": False, "normalized": False,
     "special": True},
    {"id": 1001, "content": "wide", "single_word": False, "lstrip": True, "rstrip": True, "normalized": False,
     "special": False},
    {"id": 1003, "content": "<mark>er", "single_word": False, "lstrip": False, "rstrip": False, "normalized": False,
     "special": False},
    {"id": 1002, "content": "hello", "single_word": True, "lstrip": False, "rstrip": False, "normalized": True,
     "special": False},
]
ADDED_TEXTS = [
    "a<mark>b", "<mark><mark>er", "  wide  open", "HELLO there, othello hello!", "hello", "x wide", "wide",
    "Hello<mark>wide", "",
]


@pytest.mark.parametrize("name", ["bert", "gpt2", "unigram"])
def test_added_tokens_match_the_reference(native, name):
    # An added token keeps its vocabulary id; the others take the ids that follow, as real files have them.
    ref = tokenizers.Tokenizer.from_str(pipeline(name))
    next_id = ref.get_vocab_size(with_added_tokens=True)
    added = []
    for token in ADDED:
        known = ref.token_to_id(token["content"])
        added.append(dict(token, id=known if known is not None else next_id))
        next_id += known is None
    tok_json = fx.with_settings(pipeline(name), extra_added=added)
    ref, ours = both(tok_json, native)
    for text in ADDED_TEXTS + fx.HARD_TEXTS:
        for add_special in (True, False):
            assert got(ours.encode(text, add_special)) == expect(ref.encode(text, add_special_tokens=add_special)), (
                name, text)
        ids = ref.encode(text).ids
        for skip in (True, False):
            assert ours.decode(ids, skip) == ref.decode(ids, skip_special_tokens=skip), (name, text, skip)


def test_a_real_file_from_an_installed_wheel_matches_the_reference(native):
    """Opt-in: TRAVIK_REAL_TOKENIZER names a real tokenizer.json (for instance the MiniLM one a wheel ships)."""
    import os

    path = os.environ.get("TRAVIK_REAL_TOKENIZER")
    if not path:
        pytest.skip("set TRAVIK_REAL_TOKENIZER to a tokenizer.json to run this")
    ref = tokenizers.Tokenizer.from_file(path)
    ours = native.TestTokenizer.from_file(path)
    for text in fx.HARD_TEXTS:
        assert got(ours.encode(text, True)) == expect(ref.encode(text)), text
        ids = ref.encode(text).ids
        assert ours.decode(ids, True) == ref.decode(ids, skip_special_tokens=True), text
    batch = ours.encode_batch(fx.HARD_TEXTS, True)
    for encoding, expected in zip(batch, ref.encode_batch(fx.HARD_TEXTS)):
        assert got(encoding) == expect(expected)


def test_json_round_trip_of_every_pipeline_loads(native):
    for name in fx.PIPELINES:
        assert native.TestTokenizer.from_json(json.dumps(json.loads(pipeline(name)), indent=2)).vocab_size() > 0
