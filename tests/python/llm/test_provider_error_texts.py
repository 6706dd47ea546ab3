"""What provider errors say: a key that a service quotes back never reaches an exception or a log line (every
provider that sends a key shows "[REDACTED]" in its place), and a 404 that names no model names the URL."""
import json

import pytest

from child_python import run_child
from travik import (ChatMessage, CompletionModel, EmbeddingModel, OpenAiCompatConfig, OpenAiEmbeddingModel,
                    ProviderOptions)

CANARY = "sk-canary-5e1f0c9a7b3d"

# Runs in a child interpreter, so that its stderr holds exactly the library's log lines. Every provider that sends
# a key meets a service that quotes that key in a 500 answer; completion and embedding models go through the retry
# decorators, whose warning before each pause carries the error's text. Prints {case: [exception text, attributes]}.
CHILD = r"""
import asyncio, json
from mock_http import MockHttpServer
from travik import (AzureOptions, ChatMessage, CompletionModel, ContentStore, EmbeddingModel,
                    OpenAiProvider, ProviderOptions, RetryConfig, RetryEmbeddingModel, SpeechRequest)

KEY = "sk-canary-5e1f0c9a7b3d"
ECHO = json.dumps({"error": {"message": "Incorrect API key provided: " + KEY + ".", "type": "invalid_request_error"}})
RETRY = RetryConfig(max_retries=1, initial_delay_ms=0, max_delay_ms=0, jitter=False)
USER = [ChatMessage.user("hi")]


def options(server, root, **extra):
    return ProviderOptions(api_key=KEY, base_url=server.url + root, **extra)


def cases(s):
    chat = lambda model: model.with_retry(RETRY).complete(USER)
    embed = lambda model: RetryEmbeddingModel(model, RETRY).embed(["a"])
    put = lambda store: store.put(b"abc", mime_type="text/plain", display_name="a.txt")
    return {
        "openai": ("/v1/chat/completions", lambda: chat(CompletionModel.openai(options=options(s, "/v1")))),
        "azure": ("/openai/deployments/dep/chat/completions",
                  lambda: chat(CompletionModel.azure(options=AzureOptions("r", "dep", api_key=KEY, base_url=s.url)))),
        "groq": ("/groq/chat/completions", lambda: chat(CompletionModel.groq(options=options(s, "/groq")))),
        "anthropic": ("/ant/messages", lambda: chat(CompletionModel.anthropic(options=options(s, "/ant")))),
        "gemini": ("/gem/models/g:generateContent",
                   lambda: chat(CompletionModel.gemini(options=options(s, "/gem", model="g")))),
        "openai embeddings": ("/emb/embeddings", lambda: embed(EmbeddingModel.openai(options=options(s, "/emb")))),
        "together embeddings": ("/tog/embeddings", lambda: embed(EmbeddingModel.together(options=options(s, "/tog")))),
        "openai speech": ("/tts/audio/speech",
                          lambda: OpenAiProvider(options=options(s, "/tts")).text_to_speech(SpeechRequest(text="hi"))),
        "openai files": ("/oaf/files", lambda: put(ContentStore.openai_files(KEY, base_url=s.url + "/oaf"))),
        "anthropic files": ("/anf/files", lambda: put(ContentStore.anthropic_files(KEY, base_url=s.url + "/anf"))),
        "gemini files": ("/gef/upload/v1beta/files",
                         lambda: put(ContentStore.gemini_files(KEY, base_url=s.url + "/gef"))),
        "fal storage": ("/fal/storage/upload/initiate", lambda: put(ContentStore.fal_storage(KEY, base_url=s.url + "/fal"))),
    }


async def main():
    with MockHttpServer() as server:
        texts = {}
        for name, (path, call) in cases(server).items():
            server.add_route(path, status=500, body=ECHO, headers=[["Content-Type", "application/json"]])
            try:
                await call()
            except Exception as e:
                attributes = {k: v for k, v in vars(e).items() if isinstance(v, str)}
                texts[name] = [str(e), attributes]
            else:
                texts[name] = ["no error", {}]
        print(json.dumps(texts))

asyncio.run(main())
"""


@pytest.mark.parametrize("log_level", [None, "trace"])
def test_a_quoted_key_is_blanked_out_of_every_error_and_log_line(log_level):
    done = run_child(CHILD, {"TRAVIK_LOG": log_level, "NO_COLOR": "1"} if log_level else {"NO_COLOR": "1"})
    texts = json.loads(done.stdout)
    assert len(texts) == 12
    for name, (text, attributes) in texts.items():
        assert CANARY not in text and CANARY not in json.dumps(attributes), name
        assert "Incorrect API key provided: [REDACTED]." in text, (name, text)
    assert CANARY not in done.stderr
    retry_warnings = [line for line in done.stderr.splitlines() if "retrying after 0ms" in line]
    assert len(retry_warnings) == 7, done.stderr  # five completion models, two embedding models
    assert all("Incorrect API key provided: [REDACTED]." in line for line in retry_warnings), retry_warnings


USER = [ChatMessage.user("hi")]


def not_found_models(server, root):
    """(call, endpoint) of every whole-answer call whose 404 means an unknown model, under a base URL `root`."""
    options = ProviderOptions(api_key="k", base_url=server.url + root, model="m")
    return [
        (lambda: CompletionModel.openai(options=options).complete(USER), root + "/chat/completions"),
        (lambda: CompletionModel.ollama("127.0.0.1", server.port, "m").complete(USER), "/v1/chat/completions"),
        (lambda: CompletionModel.anthropic(options=options).complete(USER), root + "/messages"),
        (lambda: CompletionModel.gemini(options=options).complete(USER), root + "/models/m:generateContent"),
        (lambda: OpenAiEmbeddingModel(options=options, dimensions=2).embed(["a"]), root + "/embeddings"),
        (lambda: EmbeddingModel.together(options=options).embed(["a"]), root + "/embeddings"),
    ]


@pytest.mark.parametrize("body, shown", [
    ("", "{url} answered 404 without naming a model: check the base URL"),
    ("File Not Found", "{url} answered 404 without naming a model: check the base URL (answer: File Not Found)"),
    ('{"detail":"Not Found"}', '{url} answered 404 without naming a model: check the base URL (answer: '
                               '{"detail":"Not Found"})'),
    ('{"error":{"message":"The model `m` does not exist"}}', '{"error":{"message":"The model `m` does not exist"}}'),
    ("model: m", "model: m"),
    ("DeploymentNotFound", "DeploymentNotFound"),
])
async def test_a_404_without_a_model_names_the_url(mock_http, body, shown):
    for call, path in not_found_models(mock_http, "/wrong"):
        mock_http.reset()
        mock_http.add_route(path, status=404, body=body)
        with pytest.raises(RuntimeError) as raised:
            await call()
        text = str(raised.value)
        assert text.endswith("model not found: " + shown.replace("{url}", mock_http.url + path)), text


async def first_chunk(model):
    async for chunk in model.stream(USER):
        return chunk


@pytest.mark.parametrize("body, shown", [
    ("", "{url} answered 404 without naming a model: check the base URL"),
    ('{"error":{"message":"File Not Found","type":"not_found_error","code":404}}',
     '{url} answered 404 without naming a model: check the base URL (answer: '
     '{"error":{"message":"File Not Found","type":"not_found_error","code":404}})'),
    ('{"error":{"message":"The model `m` does not exist"}}', "model not found"),
])
async def test_a_stream_404_without_a_model_names_the_url(mock_http, body, shown):
    options = ProviderOptions(api_key="sk-k", base_url=mock_http.url + "/wrong", model="m")
    compat = OpenAiCompatConfig(provider_name="local", base_url=mock_http.url + "/wrong", api_key="sk-k",
                                default_model="m")
    models = [
        (CompletionModel.openai(options=options), "/wrong/chat/completions"),
        (CompletionModel.ollama("127.0.0.1", mock_http.port, "m"), "/v1/chat/completions"),
        (CompletionModel.openai_compat("local", compat), "/wrong/chat/completions"),
    ]
    for model, path in models:
        mock_http.reset()
        mock_http.add_route(path, status=404, body=body)
        with pytest.raises(Exception) as raised:
            await first_chunk(model)
        text = str(raised.value)
        assert text.endswith("model not found: " + shown.replace("{url}", mock_http.url + path)), text


# A base URL with a key in its query (and one in its user-info): each call goes to the base's path plus its
# endpoint, the query kept and sent; no exception, attribute or log line shows either key. Prints
# {case: [exception text, attributes, whether the request went to the endpoint's path, its query]}.
QUERY_CHILD = r"""
import asyncio, json
from mock_http import MockHttpServer
from travik import (ChatMessage, CompletionModel, EmbeddingModel, OpenAiProvider, ProviderOptions, RetryConfig,
                    RetryEmbeddingModel, SpeechRequest)

SECRET = "qs-canary-0b9d4e"
RETRY = RetryConfig(max_retries=1, initial_delay_ms=0, max_delay_ms=0, jitter=False)
USER = [ChatMessage.user("hi")]


def options(server, root):
    host = server.url.replace("http://", "http://user:" + SECRET + "@")
    return ProviderOptions(api_key="k", base_url=host + root + "?key=" + SECRET, model="m")


async def drain(stream):
    async for _ in stream:
        pass


def cases(s):
    chat = lambda model: model.with_retry(RETRY).complete(USER)
    return {
        "openai": ("/v1/chat/completions", lambda: chat(CompletionModel.openai(options=options(s, "/v1")))),
        "openai stream": ("/v1/chat/completions",
                          lambda: drain(CompletionModel.openai(options=options(s, "/v1")).stream(USER))),
        "anthropic": ("/ant/messages", lambda: chat(CompletionModel.anthropic(options=options(s, "/ant")))),
        "gemini": ("/gem/models/m:generateContent", lambda: chat(CompletionModel.gemini(options=options(s, "/gem")))),
        "gemini stream": ("/gem/models/m:streamGenerateContent",
                          lambda: drain(CompletionModel.gemini(options=options(s, "/gem")).stream(USER))),
        "groq": ("/groq/chat/completions", lambda: chat(CompletionModel.groq(options=options(s, "/groq")))),
        "openai embeddings": ("/emb/embeddings",
                              lambda: RetryEmbeddingModel(EmbeddingModel.openai(options=options(s, "/emb")),
                                                          RETRY).embed(["a"])),
        "openai speech": ("/tts/audio/speech",
                          lambda: OpenAiProvider(options=options(s, "/tts")).text_to_speech(SpeechRequest(text="hi"))),
    }


async def main():
    with MockHttpServer() as server:
        texts = {}
        for name, (path, call) in cases(server).items():
            server.reset()
            server.add_route(path, status=500, body='{"error":{"message":"boom"}}',
                             headers=[["Content-Type", "application/json"]])
            try:
                await call()
            except Exception as e:
                attributes = {k: v for k, v in vars(e).items() if isinstance(v, str)}
                texts[name] = [str(e), attributes]
            else:
                texts[name] = ["no error", {}]
            sent = server.requests()
            texts[name] += [bool(sent) and sent[0]["path"] == path, sent[0]["query"] if sent else None]
        print(json.dumps(texts))

asyncio.run(main())
"""


def test_a_key_in_the_base_urls_query_is_sent_and_never_shown():
    done = run_child(QUERY_CHILD, {"TRAVIK_LOG": "trace", "NO_COLOR": "1"})
    texts = json.loads(done.stdout)
    assert len(texts) == 8
    for name, (text, attributes, went, query) in texts.items():
        assert "qs-canary-0b9d4e" not in text and "qs-canary-0b9d4e" not in json.dumps(attributes), (name, text)
        assert "key=[REDACTED]" in text, (name, text)
        assert went, (name, query)
        assert query.split("&")[0] == "key=qs-canary-0b9d4e", (name, query)
    assert texts["gemini stream"][3] == "key=qs-canary-0b9d4e&alt=sse"
    assert "qs-canary-0b9d4e" not in done.stderr
    assert sum("retrying after 0ms" in line for line in done.stderr.splitlines()) == 5, done.stderr


def test_option_reprs_show_no_key_of_a_url():
    from travik import OpenAiCompatConfig
    shown = repr(ProviderOptions(base_url="http://u:pw-canary@host/v1?key=qs-canary&alt=sse", model="m"))
    assert shown == 'ProviderOptions(model=Some("m"), base_url=Some("http://host/v1?key=[REDACTED]&alt=sse"))'
    config = OpenAiCompatConfig(provider_name="p", base_url="http://host/v1?token=qs-canary", api_key="k",
                                default_model="m")
    assert "qs-canary" not in repr(config) and "token=[REDACTED]" in repr(config)
    assert repr(ProviderOptions(base_url="http://host/v1")) == \
        'ProviderOptions(model=None, base_url=Some("http://host/v1"))'
