"""The role base classes (Tool, LocalModel, ModelRegistry, StructuredOutput, ImageModel) and StructuredResponse."""
import abc
import inspect

import pytest

import _travik_testing as hooks
from travik import ImageModel, LocalModel, ModelRegistry, StructuredOutput, StructuredResponse, TokenUsage, Tool

ABSTRACT = [
    (Tool, "definition", ()),
    (Tool, "execute", ({"a": 1},)),
    (LocalModel, "load", ()),
    (LocalModel, "unload", ()),
    (LocalModel, "is_loaded", ()),
    (LocalModel, "vram_bytes", ()),
    (ModelRegistry, "list_models", ()),
    (ModelRegistry, "get_model", ("m",)),
    (StructuredOutput, "extract", ([],)),
    (ImageModel, "generate_image", (object(),)),
    (ImageModel, "upscale_image", (None,)),
]


@pytest.mark.parametrize("cls, method, args", ABSTRACT)
def test_base_methods_raise_at_the_call(cls, method, args):
    with pytest.raises(NotImplementedError) as raised:
        getattr(cls(), method)(*args)
    assert str(raised.value) == f"subclass must override {method}()"
    assert not inspect.isabstract(cls) and not isinstance(cls, abc.ABCMeta)


def test_argument_binding_comes_first():
    registry = ModelRegistry()
    with pytest.raises(TypeError, match="^argument '_model_id': 'int' object is not an instance of 'str'$"):
        registry.get_model(5)
    with pytest.raises(TypeError):
        registry.get_model(model_id="m")
    with pytest.raises(NotImplementedError):
        registry.get_model(_model_id="m")
    with pytest.raises(TypeError):
        Tool().execute()
    with pytest.raises(TypeError):
        LocalModel().load(1)


def test_subclasses_override_and_keep_the_no_argument_constructor():
    class Half(Tool):
        def definition(self):
            return "d"

    assert Half().definition() == "d"
    with pytest.raises(NotImplementedError, match=r"^subclass must override execute\(\)$"):
        Half().execute({})

    class WithInit(LocalModel):
        def __init__(self, path):
            self.path = path

    with pytest.raises(TypeError, match="takes no arguments"):
        WithInit("p")
    for cls in (Tool, LocalModel, ModelRegistry, StructuredOutput, ImageModel):
        with pytest.raises(TypeError):
            cls(1)


def test_structured_response_values():
    data = {"b": [1, 2.5, None], "a": "x"}
    response = StructuredResponse(data=data, model="m")
    first, second = response.data, response.data
    assert first == data and first is not second and first is not data
    data["b"].append(3)
    assert response.data == {"b": [1, 2.5, None], "a": "x"}, "values are stored converted"
    assert (response.model, response.usage, response.cost, response.timing, response.metadata, response.reasoning) == (
        "m", None, None, None, None, None)
    assert response.citations == [] and response.artifacts == []
    assert repr(StructuredResponse(data=None, model='a"b\\')) == 'StructuredResponse(model="a\\"b\\\\")'
    assert StructuredResponse(data=None, model="m").data is None

    usage = TokenUsage(prompt_tokens=3, completion_tokens=4, total_tokens=7)
    timing = hooks.make_request_timing(1, None, 5)
    full = StructuredResponse(data=[1], model="m", usage=usage, cost=1, timing=timing, metadata={"k": (1, 2)})
    assert full.cost == 1.0 and type(full.cost) is float
    assert full.usage.total_tokens == 7 and full.usage is not usage and full.usage is not full.usage
    assert (full.timing.queue_ms, full.timing.total_ms) == (1, 5) and full.timing is not timing
    assert full.metadata == {"k": [1, 2]}
    for name in ("data", "model", "usage", "metadata", "citations"):
        with pytest.raises(AttributeError):
            setattr(full, name, None)


def test_structured_response_keeps_markers_as_plain_dicts():
    ref = {"__travik_session_ref__": "6f1c2b8e-4d2a-4c59-9a51-0d4d5f0c8e11"}
    pickled = {"__travik_pickled__": "gASVBAAAAAAAAABLAS4="}
    response = StructuredResponse(data=ref, model="m", metadata=pickled)
    assert response.data == ref and response.metadata == pickled


@pytest.mark.parametrize("kwargs, error, text", [
    ({"model": "m"}, TypeError, None),
    ({"data": 1}, TypeError, None),
    ({"data": 1, "model": 2}, TypeError, "argument 'model': 'int' object is not an instance of 'str'"),
    ({"data": 1, "model": "m", "usage": {"prompt_tokens": 1}}, TypeError,
     "argument 'usage': 'dict' object is not an instance of 'TokenUsage'"),
    ({"data": 1, "model": "m", "cost": "x"}, TypeError, "argument 'cost': must be real number, not str"),
    ({"data": 1, "model": "m", "timing": 3}, TypeError,
     "argument 'timing': 'int' object is not an instance of 'RequestTiming'"),
    ({"data": object(), "model": "m"}, TypeError, None),
    ({"data": 1, "model": "m", "metadata": {1, 2}}, TypeError, None),
    # Converted in order: model before cost before data.
    ({"data": object(), "model": 1, "cost": "x"}, TypeError,
     "argument 'model': 'int' object is not an instance of 'str'"),
])
def test_structured_response_refusals(kwargs, error, text):
    with pytest.raises(error) as raised:
        StructuredResponse(**kwargs)
    if text is not None:
        assert str(raised.value) == text


def test_structured_response_is_keyword_only_and_final():
    with pytest.raises(TypeError):
        StructuredResponse(1, "m")
    with pytest.raises(TypeError):
        type("Mine", (StructuredResponse,), {})
