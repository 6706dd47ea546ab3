"""Device and Quantization, and the option classes of the local chat engines."""
import copy
import pickle

import pytest

import travik
from travik import CandleLlmOptions, Device, LlamaCppOptions, MistralRsOptions, Quantization

DEVICES = [("Cpu", 0, "cpu"), ("Cuda", 1, "cuda:0"), ("Metal", 2, "metal"), ("Vulkan", 3, "vulkan:0"),
           ("Rocm", 4, "rocm:0")]
QUANTIZATIONS = [("F32", "f32"), ("F16", "f16"), ("BF16", "bf16"), ("Q8_0", "q8_0"), ("Q6K", "q6_k"),
                 ("Q5KM", "q5_k_m"), ("Q5KS", "q5_k_s"), ("Q4KM", "q4_k_m"), ("Q4KS", "q4_k_s"), ("Q3KM", "q3_k_m"),
                 ("Q2K", "q2_k"), ("Gptq4Bit", "gptq-4bit"), ("Awq4Bit", "awq-4bit")]


@pytest.mark.parametrize("cls,members", [(Device, [d[0] for d in DEVICES]), (Quantization, [q[0] for q in QUANTIZATIONS])])
def test_enum_members(cls, members):
    for value, name in enumerate(members):
        member = getattr(cls, name)
        assert member is getattr(cls, name)
        assert int(member) == value
        assert repr(member) == str(member) == f"{cls.__name__}.{name}"
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        hash(getattr(cls, members[0]))
    with pytest.raises(TypeError):
        pickle.dumps(getattr(cls, members[0]))
    with pytest.raises(TypeError):
        getattr(cls, members[0]) < getattr(cls, members[1])


def test_enum_comparisons():
    assert Device.Cuda == 1 and 1 == Device.Cuda and Device.Cuda == True  # noqa: E712
    assert not (Device.Cuda != 1)
    assert Device.Cuda != 1.0
    assert Device.Cpu != "cpu"
    assert Device.Cuda != Quantization.F16
    assert Device.Cpu != 2 ** 70
    assert int(Quantization.Awq4Bit) == 12 and int(Quantization.Gptq4Bit) == 11


def test_llamacpp_and_candle_defaults_and_reprs():
    assert repr(LlamaCppOptions()) == "LlamaCppOptions(model_path=None, device=None)"
    assert repr(CandleLlmOptions()) == "CandleLlmOptions(model_id=None, device=None)"
    for name in ["model_path", "device", "quantization", "context_length", "n_gpu_layers", "cache_dir"]:
        assert getattr(LlamaCppOptions(), name) is None
    for name in ["model_id", "device", "quantization", "revision", "context_length", "cache_dir"]:
        assert getattr(CandleLlmOptions(), name) is None
    opts = LlamaCppOptions(model_path='/models/"x".gguf', device="cuda:0")
    assert repr(opts) == 'LlamaCppOptions(model_path=Some("/models/\\"x\\".gguf"), device=Some("cuda:0"))'


@pytest.mark.parametrize("kwargs,error", [
    ({"n_gpu_layers": -1}, OverflowError),
    ({"n_gpu_layers": 4294967296}, OverflowError),
    ({"context_length": -1}, OverflowError),
    ({"context_length": 2 ** 64}, OverflowError),
    ({"device": Device.Cuda}, TypeError),
    ({"cache_dir": __import__("pathlib").Path("/tmp")}, TypeError),
    ({"model_path": b"x"}, TypeError),
    ({"context_length": 1.0}, TypeError),
])
def test_llamacpp_options_refusals(kwargs, error):
    with pytest.raises(error) as raised:
        LlamaCppOptions(**kwargs)
    if error is TypeError:
        assert f"argument '{next(iter(kwargs))}'" in str(raised.value)


def test_llamacpp_options_values_and_setters():
    opts = LlamaCppOptions(n_gpu_layers=4294967295, context_length=True, cache_dir="/c", device="cuda:0")
    assert (opts.n_gpu_layers, opts.context_length, opts.cache_dir, opts.device) == (4294967295, 1, "/c", "cuda:0")
    opts.context_length = 0
    assert opts.context_length == 0
    with pytest.raises(TypeError, match="argument 'value'"):
        opts.model_path = 3
    assert opts.model_path is None
    opts.model_path = "m.gguf"
    opts.device = None
    assert repr(opts) == 'LlamaCppOptions(model_path=Some("m.gguf"), device=None)'
    with pytest.raises(AttributeError):
        del opts.model_path
    with pytest.raises(AttributeError):
        opts.other = 1
    with pytest.raises(TypeError):
        LlamaCppOptions("m.gguf")
    with pytest.raises(TypeError):
        copy.copy(opts)
    assert opts != LlamaCppOptions(model_path="m.gguf")
    with pytest.raises(TypeError):
        type("Sub", (LlamaCppOptions,), {})


def test_mistralrs_options():
    with pytest.raises(TypeError):
        MistralRsOptions()
    opts = MistralRsOptions("my-org/model", quantization=Quantization.Q4KM, device=Device.Cuda)
    assert (opts.quantization, opts.device) == ("q4_k_m", "cuda:0")
    assert repr(opts) == 'MistralRsOptions(model_id="my-org/model", quantization=Some("q4_k_m"), device=Some("cuda:0"))'
    assert MistralRsOptions("m", device=Device.Rocm).device == "rocm:0"
    assert MistralRsOptions("").model_id == ""
    bare = MistralRsOptions(model_id="m")
    assert [bare.quantization, bare.device, bare.context_length, bare.max_batch_size, bare.chat_template,
            bare.cache_dir] == [None] * 6
    with pytest.raises(TypeError, match="argument 'quantization'"):
        MistralRsOptions("m", quantization="q4_k_m")
    with pytest.raises(TypeError, match="argument 'device'"):
        MistralRsOptions("m", device="cpu")
    with pytest.raises(TypeError):
        MistralRsOptions(None)
    bare.quantization = "q4_k_m"
    assert bare.quantization == "q4_k_m"
    with pytest.raises(TypeError):
        bare.quantization = Quantization.Q4KM
    with pytest.raises(TypeError):
        bare.model_id = None
    bare.chat_template = "t"
    bare.chat_template = None
    assert bare.chat_template is None
    for name in ["Device", "Quantization", "LlamaCppOptions", "CandleLlmOptions", "MistralRsOptions"]:
        assert name in travik.__all__
