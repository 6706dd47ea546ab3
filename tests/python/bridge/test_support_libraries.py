"""What `import travik` leaves alone: libcurl and libcrypto (with the libraries they need) are loaded with the
module's support libraries on first use, and a module whose support library is missing fails each such use with a
clear error; the garbage collector is left as the import found it."""
import json
import os
import shutil
from pathlib import Path

import pytest

import travik
from child_python import SUPPORT, run_child
from conftest import TIKTOKEN_DATA

# Prints the libraries of `prefixes` mapped after the import, each use's answer or failure, then those mapped after.
SCRIPT = """
import json
import travik

def mapped():
    with open("/proc/self/maps") as maps:
        names = {line.rsplit("/", 1)[-1].strip() for line in maps if "/" in line}
    return sorted(n for n in names if n.startswith(PREFIXES))

def completion():
    # Imported after the first look: both import ssl, which maps libcrypto.
    import asyncio
    from mock_http import MockHttpServer
    server = MockHttpServer().start()
    server.add_route("/v1/chat/completions", build="openai_wire.chat_completion", args={"content": "hi there"})
    model = travik.CompletionModel.openai(options=travik.ProviderOptions(api_key="k", base_url=server.url + "/v1"))
    async def call():
        return await model.complete([travik.ChatMessage.user("hello")])
    return lambda: asyncio.run(call()).content

def token_count():
    return lambda: travik.TiktokenCounter(model="gpt-4").count_tokens("hello world")

print(json.dumps(mapped()))
use = USE()
for _ in range(2):
    try:
        print(json.dumps(["ok", use()]))
    except Exception as error:
        print(json.dumps([type(error).__name__, str(error)]))
print(json.dumps(mapped()))
"""

# A support library, the libraries it brings in, and a use of it with its answer.
CASES = [
    pytest.param("libtravik_curl.so", ("libtravik_curl", "libcurl", "libnghttp2", "libssh2", "libgnutls"),
                 "completion", "hi there", "libcurl", id="http"),
    pytest.param("libtravik_crypto.so", ("libtravik_crypto", "libcrypto"), "token_count", 2, "libcrypto",
                 id="digests"),
]


def run_uses(prefixes, use, pythonpath=None):
    env = {"TRAVIK_TIKTOKEN_DIR": str(TIKTOKEN_DATA)}
    if pythonpath:
        env["PYTHONPATH"] = f"{pythonpath}{os.pathsep}{SUPPORT}"  # the mock server's folder stays on the path
    script = SCRIPT.replace("PREFIXES", repr(prefixes)).replace("USE()", f"{use}()")
    done = run_child(script, env)
    lines = [json.loads(line) for line in done.stdout.splitlines()]
    return lines[0], lines[1:-1], lines[-1]


def copy_module(folder, library=None):
    """The module alone, or with one support library beside it, as an install lays them out."""
    module = Path(travik.__file__)
    shutil.copy(module, folder / module.name)
    if library:
        shutil.copy(module.parent / library, folder / library)


@pytest.mark.parametrize("library, prefixes, use, answer, what", CASES)
def test_loaded_on_first_use_only(tmp_path, library, prefixes, use, answer, what):
    # In the build tree, and copied elsewhere with its support library as an install lays it out.
    copy_module(tmp_path, library)
    for pythonpath in (None, tmp_path):
        before, uses, after = run_uses(prefixes, use, pythonpath)
        assert before == []
        assert uses == [["ok", answer]] * 2
        assert library in after and len(after) >= 2


@pytest.mark.parametrize("library, prefixes, use, answer, what", CASES)
def test_missing_support_library_fails_each_use_clearly(tmp_path, library, prefixes, use, answer, what):
    copy_module(tmp_path)
    before, uses, after = run_uses(prefixes, use, tmp_path)
    assert before == [] and after == []
    missing = f"{what} support library could not be loaded ({tmp_path / library}: "
    assert len(uses) == 2
    for kind, text in uses:
        assert kind != "ok" and missing in text, (kind, text)


@pytest.mark.parametrize("collecting", [True, False])
def test_import_leaves_the_garbage_collector_as_it_found_it(collecting):
    done = run_child(f"import gc\ngc.{'enable' if collecting else 'disable'}()\nimport travik\nprint(gc.isenabled())")
    assert done.stdout.strip() == str(collecting)
