"""EmbedOptions, FastEmbedOptions, TractOptions and CandleEmbedOptions: defaults, reprs, conversions and
refusals, as tables over the four classes."""
import copy
import pickle

import numpy as np
import pytest

import travik

TWINS = [
    (travik.EmbedOptions, "EmbedOptions(model_name={}, cache_dir={})", True),
    (travik.FastEmbedOptions, "FastEmbedOptions(model_name={})", False),
    (travik.TractOptions, "TractOptions(model_name={})", False),
]
ONNX_FIELDS = ["model_name", "cache_dir", "max_batch_size", "show_download_progress"]
CANDLE_FIELDS = ["model_id", "device", "revision", "cache_dir"]


def twin_repr(template, shows_cache, name, cache):
    return template.format(name, cache) if shows_cache else template.format(name)


@pytest.mark.parametrize("cls,template,shows_cache", TWINS)
def test_twins_defaults_repr_and_signature(cls, template, shows_cache):
    opts = cls()
    assert all(getattr(opts, f) is None for f in ONNX_FIELDS)
    assert repr(opts) == twin_repr(template, shows_cache, "None", "None") == str(opts)
    opts = cls(model_name="BGESmallENV15", cache_dir="/c")
    assert repr(opts) == twin_repr(template, shows_cache, 'Some("BGESmallENV15")', 'Some("/c")')
    opts.model_name = 'a"b\nc'
    assert opts.model_name == 'a"b\nc'
    assert repr(opts).startswith(f'{cls.__name__}(model_name=Some("a\\"b\\nc")')
    name = cls.__name__
    assert cls.__text_signature__ is None or "model_name" in cls.__text_signature__
    assert (cls.__doc__ or "").strip() and name in dir(travik) and name in travik.__all__


@pytest.mark.parametrize("cls", [c for c, _, _ in TWINS])
def test_twins_conversions(cls):
    opts = cls(max_batch_size=0, show_download_progress=False, cache_dir="")
    assert opts.max_batch_size == 0 and opts.show_download_progress is False and opts.cache_dir == ""
    assert cls(max_batch_size=True).max_batch_size == 1
    assert cls(max_batch_size=2**64 - 1).max_batch_size == 2**64 - 1
    assert cls(show_download_progress=np.bool_(True)).show_download_progress is True
    for bad, exc in [(-1, OverflowError), (2**64, OverflowError), (8.0, TypeError), ("3", TypeError)]:
        with pytest.raises(exc):
            cls(max_batch_size=bad)
        with pytest.raises(exc):
            opts.max_batch_size = bad
    assert opts.max_batch_size == 0
    for bad in (1, 0, "yes"):
        with pytest.raises(TypeError, match="show_download_progress"):
            cls(show_download_progress=bad)
        with pytest.raises(TypeError, match="value"):
            opts.show_download_progress = bad
    for bad in (b"x", 3):
        with pytest.raises(TypeError, match="model_name"):
            cls(model_name=bad)
    import pathlib

    with pytest.raises(TypeError, match="cache_dir"):
        cls(cache_dir=pathlib.Path("/x"))
    opts.model_name = "x"
    opts.model_name = None
    assert opts.model_name is None
    with pytest.raises(AttributeError):
        del opts.model_name
    with pytest.raises(TypeError):
        cls("positional")
    with pytest.raises(TypeError):
        cls(unknown=1)


@pytest.mark.parametrize("cls", [c for c, _, _ in TWINS] + [travik.CandleEmbedOptions])
def test_shape_shared_by_all_four(cls):
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    opts = cls()
    with pytest.raises(AttributeError):
        opts.other = 1
    assert opts != cls() and opts == opts
    for fn in (copy.copy, pickle.dumps):
        with pytest.raises(TypeError):
            fn(opts)


def test_candle_embed_options():
    opts = travik.CandleEmbedOptions()
    assert all(getattr(opts, f) is None for f in CANDLE_FIELDS)
    assert repr(opts) == "CandleEmbedOptions(model_id=None, device=None)"
    opts = travik.CandleEmbedOptions(model_id="BAAI/bge-small-en-v1.5", device="cpu", revision="main", cache_dir="/c")
    assert repr(opts) == 'CandleEmbedOptions(model_id=Some("BAAI/bge-small-en-v1.5"), device=Some("cpu"))'
    assert (opts.revision, opts.cache_dir) == ("main", "/c")
    opts.device = None
    assert opts.device is None
    for field in CANDLE_FIELDS:
        with pytest.raises(TypeError, match=field):
            travik.CandleEmbedOptions(**{field: 1})
    with pytest.raises(TypeError):
        travik.CandleEmbedOptions("m")
