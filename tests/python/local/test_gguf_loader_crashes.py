"""Malformed GGUF files fail to load with the engine's error instead of ending the process, for both engines on
llama.cpp's code; and a failed assertion that is left prints its message without starting a debugger.

The table holds the mutations (tests/support/gguf_mutations.py) that killed an engine in a run of
fuzz/gguf_loader_fuzz.py before the loaders checked what llama.cpp asserts on. Each engine runs them in one child
interpreter, so a crash fails the test and not the run.
"""
import signal
import subprocess
import sys

import pytest

from child_python import SUPPORT, run_child

# Token strings made equal, a flipped bit in a token string, and the rest of what once aborted or killed a loader.
CRASHED = [3, 9, 15, 18, 21, 27, 342, 348, 360, 486, 544, 552, 732, 828, 834]

CHILD = """
    import asyncio, pathlib, sys
    from gguf_mutations import base_file, data_offset, mutate, token_strings
    directory = pathlib.Path({directory!r})
    base = base_file(directory)
    data = base.read_bytes()
    header_end, tokens = data_offset(base), token_strings(data)

    async def llamacpp(path):
        from travik import LlamaCppError, LlamaCppOptions, LlamaCppProvider
        provider = LlamaCppProvider(options=LlamaCppOptions(model_path=str(path)))
        try:
            await provider.load()
        except LlamaCppError as error:
            assert str(error).startswith("llamacpp error: llama.cpp model load failed: "), error
            return
        finally:
            await provider.unload()

    def tensor(path):
        import _travik_testing as testing
        text = testing.load_tensor_gguf(str(path), 32)
        assert text == "" or text.startswith("candle LLM model load failed: "), text

    for index in {indexes!r}:
        content, described = mutate(data, index, header_end, tokens)
        path = directory / f"m{{index}}.gguf"
        path.write_bytes(content)
        print(index, described, file=sys.stderr, flush=True)
        if {engine!r} == "llamacpp":
            asyncio.run(llamacpp(path))
        else:
            tensor(path)
"""


@pytest.mark.parametrize("engine", ["llamacpp", "tensor"])
def test_mutations_that_once_crashed_a_loader_fail_cleanly(tmp_path, engine):
    run_child(CHILD.format(directory=str(tmp_path), indexes=CRASHED, engine=engine), timeout=300)


def duplicate_token_file(tmp_path):
    """The tiny model with its token "ll" (257) rewritten to "he", the text of token 256."""
    from gguf_fixtures import write_tiny_llama
    data = bytearray(write_tiny_llama(tmp_path / "tiny.gguf").read_bytes())
    at = data.find(b"\x02\x00\x00\x00\x00\x00\x00\x00ll")
    data[at + 8:at + 10] = b"he"
    path = tmp_path / "duplicate.gguf"
    path.write_bytes(data)
    return path


def test_two_equal_token_strings_are_a_load_error_of_both_engines(tmp_path):
    path = duplicate_token_file(tmp_path)
    problem = 'tokens 256 and 257 of tokenizer.ggml.tokens are the same text "he"'
    run_child(f"""
        import asyncio
        import _travik_testing as testing
        from travik import LlamaCppError, LlamaCppOptions, LlamaCppProvider

        async def main():
            provider = LlamaCppProvider(options=LlamaCppOptions(model_path={str(path)!r}))
            try:
                await provider.load()
                raise AssertionError("loaded")
            except LlamaCppError as error:
                assert error.args == ("llamacpp error: llama.cpp model load failed: invalid GGUF file: " + {problem!r},), error.args
            assert not await provider.is_loaded()

        asyncio.run(main())
        assert testing.load_tensor_gguf({str(path)!r}) == "candle LLM model load failed: GGUF parse error: " + {problem!r}
    """)


@pytest.mark.parametrize("call", ["testing.ggml_abort('the assertion that failed')", "testing.terminate()"])
def test_a_remaining_abort_starts_no_debugger(call):
    # ggml's own handler forks gdb onto the process, whose backtrace lands on stdout ("[Inferior 1 ... detached]").
    code = f"import travik, _travik_testing as testing\n{call}\n"
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120,
                          env={**__import__("os").environ,
                               "PYTHONPATH": f"{SUPPORT}:{__import__('os').environ.get('PYTHONPATH', '')}"})
    assert done.returncode == -signal.SIGABRT, (done.returncode, done.stderr)
    assert "Inferior" not in done.stdout + done.stderr and "gdb" not in done.stdout + done.stderr
    assert done.stdout == ""
    if "ggml_abort" in call:
        assert "the assertion that failed" in done.stderr
