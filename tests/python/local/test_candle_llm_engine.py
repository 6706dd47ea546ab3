"""CandleLlmProvider end to end: a tiny llama GGUF, quantised to Q4_K_M with llama.cpp's quantizer, and its
byte-level BPE tokenizer.json, served by a loopback hub. Crafted weights give exact texts; random weights are
compared run to run only."""
import asyncio
import hashlib

import pytest

import travik
from travik import CandleLlmOptions, CandleLlmProvider, ChatMessage, CompletionOptions

import _travik_testing as testing
import tiny_byte_llama
from child_python import run_child

COMMIT = "0123456789abcdef0123456789abcdef01234567"


@pytest.fixture(scope="module")
def models(tmp_path_factory):
    """Q4_K_M files by mode: "a" always says a, "end" always ends, "random" is random."""
    directory = tmp_path_factory.mktemp("gguf")
    files = {}
    for name, mode in [("a", "always:a"), ("end", "always:<|end|>"), ("random", "random")]:
        plain = tiny_byte_llama.write_gguf(directory / f"{name}-f32.gguf", mode)
        quantized = directory / f"{name}-q4_k_m.gguf"
        testing.quantize_gguf(str(plain), str(quantized), "Q4_K_M")
        files[name] = quantized.read_bytes()
    return files


@pytest.fixture
def hub(mock_http, tmp_path, monkeypatch):
    monkeypatch.setenv("HF_ENDPOINT", mock_http.url)
    monkeypatch.setenv("HOME", str(tmp_path / "home"))

    def serve(repo, filename, content, revision="main", **extra):
        etag = hashlib.sha256(content).hexdigest()
        mock_http.add_route(f"/{repo}/resolve/{revision}/{filename}", method="GET", ranges=True,
                            body_b64=__import__("base64").b64encode(content).decode(),
                            headers=[["x-repo-commit", COMMIT], ["etag", f'"{etag}"']], **extra)

    def serve_model(repo, gguf, filename="unsloth.Q4_K_M.gguf", revision="main", **extra):
        serve(repo, "tokenizer.json", tiny_byte_llama.tokenizer_json().encode(), revision, **extra)
        serve(repo, filename, gguf, revision)

    mock_http.serve = serve
    mock_http.serve_model = serve_model
    return mock_http


def provider(repo, **options):
    return CandleLlmProvider(options=CandleLlmOptions(model_id=repo, **options))


GREEDY = CompletionOptions(temperature=0.0)


async def test_exact_stop_and_length(hub, models):
    hub.serve_model("org/always-a", models["a"])
    hub.serve_model("org/always-end", models["end"])
    a = provider("org/always-a")
    response = await a.complete([ChatMessage.user("hi")], CompletionOptions(max_tokens=5))
    assert response.content == "aaaaa" and response.finish_reason == "length"
    assert response.usage.completion_tokens == 5 and response.model == "org/always-a"
    end = provider("org/always-end")
    response = await end.complete([ChatMessage.user("hi")])
    assert response.content == "" and response.finish_reason == "stop" and response.usage.completion_tokens == 0


async def test_streams_in_order_and_awaits_async_callbacks_on_the_loop(hub, models):
    hub.serve_model("org/always-a", models["a"])
    p = provider("org/always-a")
    loop = asyncio.get_running_loop()
    seen = []

    async def on_chunk(chunk):
        assert asyncio.get_running_loop() is loop
        await asyncio.sleep(0)
        seen.append(chunk)

    assert await p.stream([ChatMessage.user("hi")], on_chunk, CompletionOptions(max_tokens=3)) is None
    assert seen == [{"delta": "a", "finish_reason": None, "tool_calls": []}] * 3 + [
        {"delta": None, "finish_reason": "length", "tool_calls": []}]
    plain = []
    await p.stream([ChatMessage.user("hi")], plain.append, CompletionOptions(max_tokens=2))
    assert [c["delta"] for c in plain] == ["a", "a", None] and plain[-1]["finish_reason"] == "length"


async def test_callback_errors_end_the_stream(hub, models):
    hub.serve_model("org/always-a", models["a"])
    p = provider("org/always-a")
    calls = []

    def refuse(chunk):
        calls.append(chunk)
        raise ValueError("no thanks")

    with pytest.raises(ValueError, match="no thanks"):
        await p.stream([ChatMessage.user("hi")], refuse, CompletionOptions(max_tokens=50))
    assert len(calls) == 1
    with pytest.raises(TypeError):
        await p.stream([ChatMessage.user("hi")], 42, CompletionOptions(max_tokens=5))
    # The engine was released by the abandoned streams: a completion still runs.
    assert (await p.complete([ChatMessage.user("hi")], CompletionOptions(max_tokens=2))).content == "aa"


async def test_a_cancelled_stream_releases_the_engine(hub, models):
    hub.serve_model("org/always-a", models["a"])
    p = provider("org/always-a")
    first = asyncio.Event()
    loop = asyncio.get_running_loop()

    def on_chunk(chunk):  # called on a runtime thread
        loop.call_soon_threadsafe(first.set)

    streaming = asyncio.ensure_future(
        p.stream([ChatMessage.user("hi")], on_chunk, CompletionOptions(max_tokens=3000)))
    await first.wait()
    streaming.cancel()
    with pytest.raises(asyncio.CancelledError):
        await streaming
    response = await p.complete([ChatMessage.user("hi")], CompletionOptions(max_tokens=2))
    assert response.content == "aa"


async def test_calls_made_in_order_get_their_turns_in_that_order(hub, models):
    # Made in one burst, each call's task may reach the engine in any order. A generation of more pieces than its
    # stream holds unread ends only once its callback took the first, so first chunks come in the order of turns.
    from engine_turns import assert_a_cancelled_waiter_leaves_the_queue

    hub.serve_model("org/always-a", models["a"])
    p = provider("org/always-a")
    await p.complete([ChatMessage.user("hi")], CompletionOptions(max_tokens=1))
    firsts = []

    def stream(n):
        seen = []

        def on_chunk(chunk):
            if not seen:
                firsts.append(n)
            seen.append(chunk)
        return p.stream([ChatMessage.user("hi")], on_chunk, CompletionOptions(max_tokens=100, temperature=0.0))

    for _ in range(3):
        firsts.clear()
        await asyncio.gather(*[stream(n) for n in range(12)])
        assert firsts == list(range(12))

    def complete(n):
        return p.complete([ChatMessage.user("hi")], CompletionOptions(max_tokens=150 if n == 0 else 2))

    await assert_a_cancelled_waiter_leaves_the_queue(complete)


async def test_random_model_is_the_same_run_to_run(hub, models):
    hub.serve_model("org/random", models["random"])
    p = provider("org/random")
    messages = [ChatMessage.system("s"), ChatMessage.user("hello")]
    first = await p.complete(messages, CompletionOptions(max_tokens=12))
    second = await p.complete(messages, CompletionOptions(max_tokens=12))
    assert first.content == second.content and first.usage.completion_tokens == second.usage.completion_tokens
    greedy = [await p.complete(messages, CompletionOptions(max_tokens=12, temperature=0.0)) for _ in range(2)]
    assert greedy[0].content == greedy[1].content


async def test_local_model_controls_use_their_own_slot(hub, models):
    hub.serve_model("org/always-a", models["a"], filename="model.gguf", revision="v1")
    p = provider("org/always-a", revision="v1")
    assert await p.is_loaded() is False
    await p.complete([ChatMessage.user("hi")], CompletionOptions(max_tokens=1))
    assert await p.is_loaded() is False  # completions load into the adapter's own slot
    asked = len(hub.requests())
    await p.load()
    await p.load()
    assert await p.is_loaded() is True
    assert await p.unload() is None and await p.is_loaded() is False
    assert [r["path"] for r in hub.requests()[:1]] == ["/org/always-a/resolve/v1/tokenizer.json"]
    assert asked > 0


async def test_a_tampered_download_is_refused(hub, models):
    hub.serve("org/bad", "tokenizer.json", tiny_byte_llama.tokenizer_json().encode())
    good = hashlib.sha256(models["a"]).hexdigest()
    hub.add_route("/org/bad/resolve/main/unsloth.Q4_K_M.gguf", method="GET", ranges=True,
                  body_b64=__import__("base64").b64encode(models["a"][:-1] + b"x").decode(),
                  headers=[["x-repo-commit", COMMIT], ["etag", f'"{good}"']])
    with pytest.raises(travik.CandleLlmError) as raised:
        await provider("org/bad").load()
    assert "no GGUF file found in repo 'org/bad'" in str(raised.value)


async def test_a_malformed_gguf_is_a_parse_error(hub):
    hub.serve_model("org/broken", b"GGUF" + b"\x00" * 60)
    with pytest.raises(travik.CandleLlmError, match="^candle-llm error: candle LLM model load failed: GGUF parse error: "):
        await provider("org/broken").load()


def test_load_waits_without_the_interpreter_lock(tmp_path, models):
    """The hub runs on a thread of the same interpreter and answers late: a load that kept the lock while it waited
    could never be answered (the child would hang until the guard kills it), and the loop turns meanwhile."""
    model = tmp_path / "a.gguf"
    model.write_bytes(models["a"])
    run_child(f"""
        import asyncio, base64, hashlib, os
        from loop_turns import loop_turns_during
        from mock_http import MockHttpServer
        import tiny_byte_llama
        import travik

        def serve(hub, name, content):
            hub.add_route(f"/org/always-a/resolve/main/{{name}}", method="GET", ranges=True, delay=0.2,
                          body_b64=base64.b64encode(content).decode(),
                          headers=[["x-repo-commit", {COMMIT!r}], ["etag", f'"{{hashlib.sha256(content).hexdigest()}}"']])

        async def main():
            provider = travik.CandleLlmProvider(options=travik.CandleLlmOptions(model_id="org/always-a"))
            _, ticks = await loop_turns_during(provider.load())
            assert ticks > 1 and await provider.is_loaded()

        with MockHttpServer() as hub:
            os.environ.update(HF_ENDPOINT=hub.url, HOME={str(tmp_path / "home")!r})
            serve(hub, "tokenizer.json", tiny_byte_llama.tokenizer_json().encode())
            with open({str(model)!r}, "rb") as file:
                serve(hub, "unsloth.Q4_K_M.gguf", file.read())
            asyncio.run(main())
    """, timeout=120)
