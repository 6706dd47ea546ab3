"""tokenizer.json files built at test time with the reference `tokenizers` package: tiny WordPiece, BPE and
Unigram models trained on a small corpus, and pipelines assembled around them."""
import json

from tokenizers import Tokenizer, decoders, models, normalizers, pre_tokenizers, processors, trainers

CORPUS = [
    "The quick brown fox jumps over the lazy dog.",
    "Hello world! Hello tokenizers, hello everyone.",
    "Café, naïve, résumé and façade are French words.",
    "中文字符和日本語のテキスト are mixed here.",
    "Numbers like 3.14, 2024 and $100 appear too.",
    "don't stop, it's fine; we're here and they've gone.",
    "Emoji 😀 and symbols © ® ™ show up sometimes.",
    "Ελληνικά και русский текст тоже.",
] * 20

# Texts that stress every stage: accents, CJK, emoji, long and unknown words, white-space runs, empty text,
# control and zero-width characters, case mappings that change length, added tokens inside the text.
HARD_TEXTS = [
    "Hello, world!",
    "Héllo wörld — naïve café",
    "ÀÉÎÕÜ FAÇADE résumé",
    "中文字符测试 mixed with English",
    "日本語のテキスト、かな カナ",
    "emoji 😀🎉 and 👩‍👩‍👧 family",
    "supercalifragilisticexpialidocious" * 3,
    "   leading and   multiple   spaces   ",
    "tabs\tand\nnewlines\r\n end",
    "",
    " ",
    "unknownwordzzzqqq xylophonist",
    "don't stop believin' it's 3.14 $100 #hash @at",
    "a" * 150,
    "ﬁ ligature ① circled Ⅻ roman ２５",
    "control\x00\x07chars\u200b zero width",
    "Ελληνικά ΣΊΣΥΦΟΣ",
    "İstanbul",
    "e\u0301 combining and precomposed é",
    "x" + "\u0301" * 5,
    "12345678901234567890",
    "ok [CLS] inline [SEP] specials <|endoftext|> after</s>",
]

BERT_SPECIALS = ["[UNK]", "[CLS]", "[SEP]", "[PAD]", "[MASK]"]


def to_json(tok):
    return tok.to_str()


def wordpiece(**bert):
    tok = Tokenizer(models.WordPiece(unk_token="[UNK]", max_input_chars_per_word=40))
    tok.normalizer = normalizers.BertNormalizer(**bert)
    tok.pre_tokenizer = pre_tokenizers.BertPreTokenizer()
    tok.train_from_iterator(
        CORPUS, trainers.WordPieceTrainer(vocab_size=300, special_tokens=BERT_SPECIALS, show_progress=False)
    )
    cls, sep = tok.token_to_id("[CLS]"), tok.token_to_id("[SEP]")
    tok.post_processor = processors.TemplateProcessing(
        single="[CLS] $A [SEP]", pair="[CLS] $A [SEP] $B:1 [SEP]:1", special_tokens=[("[CLS]", cls), ("[SEP]", sep)]
    )
    tok.decoder = decoders.WordPiece()
    return tok


def byte_level_bpe(add_prefix_space=False, specials=("<|endoftext|>",)):
    tok = Tokenizer(models.BPE())
    tok.pre_tokenizer = pre_tokenizers.ByteLevel(add_prefix_space=add_prefix_space)
    tok.decoder = decoders.ByteLevel()
    tok.post_processor = processors.ByteLevel(trim_offsets=True)
    tok.train_from_iterator(
        CORPUS,
        trainers.BpeTrainer(
            vocab_size=400,
            special_tokens=list(specials),
            initial_alphabet=pre_tokenizers.ByteLevel.alphabet(),
            show_progress=False,
        ),
    )
    return tok


def unigram(pre=None, normalizer=None):
    tok = Tokenizer(models.Unigram())
    tok.normalizer = normalizer if normalizer is not None else normalizers.NFKC()
    tok.pre_tokenizer = pre if pre is not None else pre_tokenizers.Metaspace(replacement="▁", prepend_scheme="always")
    tok.decoder = decoders.Metaspace(replacement="▁", prepend_scheme="always")
    tok.train_from_iterator(
        CORPUS,
        trainers.UnigramTrainer(
            vocab_size=200, special_tokens=["<pad>", "</s>", "<unk>"], unk_token="<unk>", show_progress=False
        ),
    )
    return tok


def with_byte_tokens(tok_json, model_key="vocab"):
    """Adds the 256 byte tokens <0x00>..<0xFF> to a BPE or Unigram vocabulary and turns byte fallback on."""
    data = json.loads(tok_json)
    model = data["model"]
    model["byte_fallback"] = True
    byte_tokens = [f"<0x{b:02X}>" for b in range(256)]
    if isinstance(model["vocab"], dict):
        base = max(model["vocab"].values()) + 1
        for k, t in enumerate(byte_tokens):
            model["vocab"].setdefault(t, base + k)
    else:
        low = min(score for _, score in model["vocab"])
        model["vocab"].extend([t, low - 1.0] for t in byte_tokens)
    return json.dumps(data)


def legacy_merges(tok_json):
    """The older merges form: one "a b" string per merge instead of a pair."""
    data = json.loads(tok_json)
    data["model"]["merges"] = [" ".join(m) if isinstance(m, list) else m for m in data["model"]["merges"]]
    return json.dumps(data)


def build(name):
    """A tokenizer.json text for one named pipeline."""
    if name == "bert":
        return to_json(wordpiece())
    if name == "bert-cased":
        return to_json(wordpiece(lowercase=False, strip_accents=False, handle_chinese_chars=False))
    if name == "bert-accents-lower":
        return to_json(wordpiece(lowercase=True, strip_accents=False, clean_text=False))
    if name == "bert-processing":
        tok = wordpiece()
        tok.post_processor = processors.BertProcessing(("[SEP]", tok.token_to_id("[SEP]")), ("[CLS]", tok.token_to_id("[CLS]")))
        return to_json(tok)
    if name == "wordpiece-whitespace":
        tok = wordpiece()
        tok.pre_tokenizer = pre_tokenizers.Sequence([pre_tokenizers.Whitespace(), pre_tokenizers.Digits(individual_digits=True)])
        tok.normalizer = normalizers.Sequence([normalizers.NFD(), normalizers.StripAccents(), normalizers.Lowercase()])
        return to_json(tok)
    if name == "gpt2":
        return to_json(byte_level_bpe())
    if name == "gpt2-legacy-merges":
        return legacy_merges(to_json(byte_level_bpe()))
    if name == "gpt2-prefix":
        return to_json(byte_level_bpe(add_prefix_space=True))
    if name == "roberta":
        tok = byte_level_bpe(add_prefix_space=True, specials=("<s>", "<pad>", "</s>", "<unk>"))
        tok.post_processor = processors.RobertaProcessing(("</s>", tok.token_to_id("</s>")), ("<s>", tok.token_to_id("<s>")))
        return to_json(tok)
    if name == "llama3-split":
        tok = byte_level_bpe(specials=("<|begin_of_text|>", "<|end_of_text|>"))
        pattern = (
            r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+"
            r"|\s+(?!\S)|\s+"
        )
        tok.pre_tokenizer = pre_tokenizers.Sequence(
            [
                pre_tokenizers.Split(pattern=__import__("tokenizers").Regex(pattern), behavior="isolated", invert=False),
                pre_tokenizers.ByteLevel(add_prefix_space=False, use_regex=False),
            ]
        )
        tok.normalizer = normalizers.NFC()
        bos = tok.token_to_id("<|begin_of_text|>")
        tok.post_processor = processors.Sequence(
            [
                processors.ByteLevel(trim_offsets=False),
                processors.TemplateProcessing(
                    single="<|begin_of_text|> $A", pair="<|begin_of_text|> $A <|begin_of_text|>:1 $B:1",
                    special_tokens=[("<|begin_of_text|>", bos)],
                ),
            ]
        )
        return to_json(tok)
    if name == "gpt2-ignore-merges":
        data = json.loads(to_json(byte_level_bpe()))
        data["model"]["ignore_merges"] = True
        return json.dumps(data)
    if name == "llama-byte-fallback":
        tok = Tokenizer(models.BPE(unk_token="<unk>", fuse_unk=True))
        tok.normalizer = normalizers.Sequence([normalizers.Prepend("▁"), normalizers.Replace(" ", "▁")])
        tok.decoder = decoders.Sequence(
            [decoders.Replace("▁", " "), decoders.ByteFallback(), decoders.Fuse(), decoders.Strip(" ", 1, 0)]
        )
        tok.train_from_iterator(
            CORPUS, trainers.BpeTrainer(vocab_size=300, special_tokens=["<unk>", "<s>", "</s>"], show_progress=False)
        )
        bos = tok.token_to_id("<s>")
        tok.post_processor = processors.TemplateProcessing(
            single="<s> $A", pair="<s> $A <s>:1 $B:1", special_tokens=[("<s>", bos)]
        )
        return with_byte_tokens(to_json(tok))
    if name == "unigram":
        return to_json(unigram())
    if name == "unigram-first":
        return to_json(
            unigram(pre=pre_tokenizers.Metaspace(replacement="▁", prepend_scheme="first"))
        )
    if name == "unigram-nosplit":
        return to_json(
            unigram(
                pre=pre_tokenizers.Metaspace(replacement="▁", prepend_scheme="never", split=False),
                normalizer=normalizers.Sequence([normalizers.NFKD(), normalizers.Strip(), normalizers.Lowercase()]),
            )
        )
    if name == "unigram-byte-fallback":
        return with_byte_tokens(to_json(unigram()))
    if name == "unigram-precompiled":
        return precompiled_unigram()
    raise KeyError(name)


PIPELINES = [
    "bert", "bert-cased", "bert-accents-lower", "bert-processing", "wordpiece-whitespace",
    "gpt2", "gpt2-legacy-merges", "gpt2-prefix", "roberta", "llama3-split", "gpt2-ignore-merges",
    "llama-byte-fallback", "unigram", "unigram-first", "unigram-nosplit", "unigram-byte-fallback", "unigram-precompiled",
]


def with_settings(tok_json, truncation=None, padding=None, extra_added=None):
    data = json.loads(tok_json)
    data["truncation"] = truncation
    data["padding"] = padding
    if extra_added:
        data["added_tokens"].extend(extra_added)
    return json.dumps(data)


def charsmap_blob(mapping):
    """A precompiled character map (the sentencepiece double-array trie and its string pool) for `mapping`."""
    pool = b""
    values = {}
    for key, replacement in mapping.items():
        values[key.encode()] = len(pool)
        pool += replacement.encode() + b"\0"
    trie = {}
    for key in values:
        node = trie
        for byte in key:
            node = node.setdefault(byte, {})
        node[None] = values[key]
    units = {}
    used = {0}

    def place(node, pos):
        labels = [b for b in node if b is not None]
        slots = ([0] if None in node else []) + labels
        offset = 1
        while any((pos ^ offset ^ s) in used for s in slots):
            offset += 1
        base = pos ^ offset
        for s in slots:
            used.add(base ^ s)
        return offset, base

    def build(node, pos, label):
        offset, base = place(node, pos)
        unit = label | (offset << 10)
        if None in node:
            unit |= 1 << 8
            units[base] = (1 << 31) | node[None]
        units[pos] = unit
        for byte, child in node.items():
            if byte is not None:
                build(child, base ^ byte, byte)

    build(trie, 0, 0)
    # A power of two at least 256 wide, as real maps are: every position a lookup can reach lies inside it.
    size = 256
    while size <= max(units):
        size *= 2
    array = b"".join(units.get(i, 0).to_bytes(4, "little") for i in range(size))
    return (4 * size).to_bytes(4, "little") + array + pool


CHARSMAP = {"A": "a", "é": "e", "ﬁ": "fi", "e\u0301": "é", "①": "1", "\u3000": " ", "Ⅻ": "XII", "😀": "<smile>"}


def precompiled_unigram():
    from tokenizers import normalizers as n

    return to_json(unigram(normalizer=n.Precompiled(charsmap_blob(CHARSMAP))))
