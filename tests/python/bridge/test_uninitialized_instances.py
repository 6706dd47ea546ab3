"""An instance made by `X.__new__(X)`, whose constructor never ran, holds no record: reading it or passing it on
raises TypeError instead of reading uninitialised memory."""

import pytest

import travik


@pytest.mark.parametrize(
    "cls, read",
    [
        (travik.RetryConfig, repr),
        (travik.PromptTemplate, lambda t: t.template),
        (travik.ChatMessage, repr),
        (travik.ProgressKind, int),
        (travik.StageKind, repr),
    ],
    ids=lambda v: getattr(v, "__name__", ""),
)
def test_reading_an_unconstructed_instance_raises(cls, read):
    blank = cls.__new__(cls)
    with pytest.raises(TypeError) as raised:
        read(blank)
    assert str(raised.value) == f"'{cls.__name__}' object is not initialized"


def test_passing_an_unconstructed_instance_names_the_argument():
    blank = travik.RetryConfig.__new__(travik.RetryConfig)
    with pytest.raises(TypeError) as raised:
        travik.WorkflowBuilder("w").retry_config(blank)
    assert str(raised.value) == "argument 'config': 'RetryConfig' object is not initialized"
