"""The value classes of the llama.cpp engine's records."""
import pickle

import pytest

from travik import (LlamaCppChatMessageInput, LlamaCppChatRole, LlamaCppInferenceChunk, LlamaCppInferenceChunkStream,
                    LlamaCppInferenceResult, LlamaCppInferenceUsage)


def test_role_enum():
    assert LlamaCppChatRole.User == 1 and LlamaCppChatRole.User == True  # noqa: E712
    assert LlamaCppChatRole.User != "User"
    assert int(LlamaCppChatRole.Tool) == 3
    assert repr(LlamaCppChatRole.Assistant) == str(LlamaCppChatRole.Assistant) == "LlamaCppChatRole.Assistant"
    with pytest.raises(TypeError):
        hash(LlamaCppChatRole.System)
    with pytest.raises(TypeError):
        LlamaCppChatRole.System < LlamaCppChatRole.User
    with pytest.raises(TypeError):
        LlamaCppChatRole()


def test_message_input():
    message = LlamaCppChatMessageInput.create(LlamaCppChatRole.User, "hi")
    assert repr(message) == "LlamaCppChatMessageInput(role=User, text_len=2)"
    assert message.role is LlamaCppChatRole.User and message.text == "hi"
    assert repr(LlamaCppChatMessageInput(role=LlamaCppChatRole.System, text="é")) == \
        "LlamaCppChatMessageInput(role=System, text_len=2)"
    assert "text_len=0" in repr(LlamaCppChatMessageInput(role=LlamaCppChatRole.Tool, text=""))
    with pytest.raises(TypeError, match="argument 'role'"):
        LlamaCppChatMessageInput(role=1, text="x")
    with pytest.raises(TypeError):
        LlamaCppChatMessageInput(LlamaCppChatRole.User, "x")
    with pytest.raises(AttributeError):
        message.text = "y"
    with pytest.raises(TypeError):
        type("Sub", (LlamaCppChatMessageInput,), {})
    with pytest.raises(TypeError):
        pickle.dumps(message)


def test_usage():
    usage = LlamaCppInferenceUsage()
    assert (usage.prompt_tokens, usage.completion_tokens, usage.total_tokens, usage.total_time_sec) == (0, 0, 0, 0.0)
    assert repr(usage) == "LlamaCppInferenceUsage(prompt=0, completion=0, total=0, time_sec=0)"
    assert repr(LlamaCppInferenceUsage(total_time_sec=1.5)).endswith("time_sec=1.5)")
    tenth = LlamaCppInferenceUsage(total_time_sec=0.1)
    assert repr(tenth).endswith("time_sec=0.1)") and tenth.total_time_sec == 0.10000000149011612
    assert LlamaCppInferenceUsage(prompt_tokens=4294967295).prompt_tokens == 4294967295
    assert LlamaCppInferenceUsage(prompt_tokens=1, completion_tokens=2, total_tokens=7).total_tokens == 7
    for bad, error in [(4294967296, OverflowError), (-1, OverflowError), (1.0, TypeError)]:
        with pytest.raises(error):
            LlamaCppInferenceUsage(prompt_tokens=bad)
    with pytest.raises(TypeError, match="argument 'total_time_sec'"):
        LlamaCppInferenceUsage(total_time_sec="1")


def test_result_and_chunk():
    usage = LlamaCppInferenceUsage(prompt_tokens=3, total_time_sec=2)
    result = LlamaCppInferenceResult(finish_reason="stop", model='m"x', usage=usage)
    assert repr(result) == 'LlamaCppInferenceResult(model="m\\"x", finish_reason="stop")'
    assert result.content is None
    first, second = result.usage, result.usage
    assert first is not second and (first.prompt_tokens, first.total_time_sec) == (3, 2.0)
    with pytest.raises(TypeError):
        LlamaCppInferenceResult(finish_reason="stop", model="m")
    with pytest.raises(TypeError, match="argument 'usage'"):
        LlamaCppInferenceResult(finish_reason="stop", model="m", usage=LlamaCppInferenceChunk())
    chunk = LlamaCppInferenceChunk(delta="Hi")
    assert repr(chunk) == 'LlamaCppInferenceChunk(delta=Some("Hi"), finish_reason=None)'
    assert (chunk.delta, chunk.finish_reason) == ("Hi", None)
    with pytest.raises(TypeError):
        LlamaCppInferenceChunkStream()
