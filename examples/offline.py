"""A stand-in service for the examples, so that each runs without network access or a key.

When no real service is configured, the repository's mock server (tests/support/mock_http.py) starts on 127.0.0.1
and answers the examples' requests in order, in OpenAI's wire format over real HTTP. Each reply is one of:

* a text: a whole completion with that content;
* a list of texts: a streamed completion sent in those pieces;
* a dict: the fields of a whole completion, e.g. {"tool_calls": [{"name": ..., "arguments": {...}}]}.
"""
import atexit
import os
import pathlib
import sys

CHAT = "/v1/chat/completions"


def _mock(replies) -> str:
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "support"))
    from mock_http import MockHttpServer

    server = MockHttpServer().start()
    atexit.register(server.stop)
    for reply in replies:
        if isinstance(reply, str):
            server.add_route(CHAT, build="openai_wire.chat_completion", args={"content": reply}, times=1)
        elif isinstance(reply, list):
            server.add_route(CHAT, build="openai_wire.chat_stream", args={"pieces": reply}, times=1)
        else:
            server.add_route(CHAT, build="openai_wire.chat_completion", args=reply, times=1)
    return server.url + "/v1"


def openai_url(*replies):
    """None (OpenAI itself) when OPENAI_API_KEY is set; otherwise the mock's base URL, with a placeholder key."""
    if os.environ.get("OPENAI_API_KEY"):
        return None
    os.environ["OPENAI_API_KEY"] = "sk-offline"
    return _mock(replies)


def local_url(*replies) -> str:
    """LOCAL_LLM_URL (such as http://localhost:11434/v1) when set; otherwise the mock's base URL."""
    return os.environ.get("LOCAL_LLM_URL") or _mock(replies)
