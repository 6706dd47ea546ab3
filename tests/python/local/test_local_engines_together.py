"""The llama.cpp engine and the tensor-library LLM both run on llama.cpp's code, whose backend is one per process:
each loads, generates and goes while the other lives, in either order, and neither refuses the other."""
import base64
import hashlib

import pytest

import _travik_testing as testing
import tiny_byte_llama
from child_python import run_child
from gguf_fixtures import write_tiny_llama

COMMIT = "0123456789abcdef0123456789abcdef01234567"


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    directory = tmp_path_factory.mktemp("gguf")
    plain = tiny_byte_llama.write_gguf(directory / "a-f32.gguf", "always:a")
    quantized = directory / "a-q4_k_m.gguf"
    testing.quantize_gguf(str(plain), str(quantized), "Q4_K_M")
    return {"llama": write_tiny_llama(directory / "a.gguf", always="a"), "tensor": quantized.read_bytes()}


@pytest.mark.parametrize("first", ["llama", "tensor"])
def test_both_engines_in_one_process(mock_http, tmp_path, files, first):
    for name, content in [("tokenizer.json", tiny_byte_llama.tokenizer_json().encode()),
                          ("unsloth.Q4_K_M.gguf", files["tensor"])]:
        mock_http.add_route(f"/org/always-a/resolve/main/{name}", method="GET", ranges=True,
                            body_b64=base64.b64encode(content).decode(),
                            headers=[["x-repo-commit", COMMIT], ["etag", f'"{hashlib.sha256(content).hexdigest()}"']])
    run_child(f"""
        import asyncio
        import gc
        from travik import (CandleLlmOptions, CandleLlmProvider, ChatMessage, CompletionOptions, LlamaCppOptions,
                            LlamaCppProvider)

        def make(kind):
            if kind == "llama":
                return LlamaCppProvider(options=LlamaCppOptions(model_path={str(files["llama"])!r}))
            return CandleLlmProvider(options=CandleLlmOptions(model_id="org/always-a"))

        async def says_aaa(provider):
            response = await provider.complete([ChatMessage.user("hi")], CompletionOptions(max_tokens=3))
            assert (response.content, response.finish_reason) == ("aaa", "length"), response

        async def main():
            order = [{first!r}, "tensor" if {first!r} == "llama" else "llama"]
            first, second = make(order[0]), make(order[1])
            await first.load()
            await second.load()
            await says_aaa(first)
            await says_aaa(second)
            await first.unload()
            del first  # completions load into a slot of their own: the engine goes with its provider
            gc.collect()
            await says_aaa(second)  # the other engine keeps the backend and runs on
            again = make(order[0])
            await again.load()
            await says_aaa(again)
            await second.unload()
            del second
            gc.collect()
            await says_aaa(again)
            await again.unload()

        asyncio.run(main())
    """, env_extra={"HF_ENDPOINT": mock_http.url, "HOME": str(tmp_path / "home")}, timeout=120)
