"""libcurl (and the libraries it needs) is loaded with the module's HTTP support library on the first request,
never by `import travik`; a module whose support library is missing fails each request with a clear error."""
import json
import os
import shutil
from pathlib import Path

import travik
from child_python import SUPPORT, run_child

CURL_LIBRARIES = ("libtravik_curl", "libcurl", "libnghttp2", "libssh2", "libgnutls", "libldap")

# Prints the libcurl libraries mapped after the import, each completion's answer or failure, then the libraries
# mapped after them.
SCRIPT = """
import asyncio, json
import travik
from mock_http import MockHttpServer

def mapped():
    with open("/proc/self/maps") as maps:
        names = {line.rsplit("/", 1)[-1].strip() for line in maps if "/" in line}
    return sorted(n for n in names if n.startswith(%r))

print(json.dumps(mapped()))
server = MockHttpServer().start()
server.add_route("/v1/chat/completions", build="openai_wire.chat_completion", args={"content": "hi there"})
model = travik.CompletionModel.openai(options=travik.ProviderOptions(api_key="k", base_url=server.url + "/v1"))
async def call():
    return await model.complete([travik.ChatMessage.user("hello")])
for _ in range(2):
    try:
        reply = asyncio.run(call())
        print(json.dumps(["ok", reply.content]))
    except Exception as error:
        print(json.dumps([type(error).__name__, str(error)]))
print(json.dumps(mapped()))
""" % (CURL_LIBRARIES,)


def run_calls(pythonpath=None):
    # The mock server's folder stays on the path beside the module's.
    done = run_child(SCRIPT, {"PYTHONPATH": f"{pythonpath}{os.pathsep}{SUPPORT}"} if pythonpath else None)
    lines = [json.loads(line) for line in done.stdout.splitlines()]
    return lines[0], lines[1:-1], lines[-1]


def copy_module(folder, with_library):
    """The module alone, or with its HTTP support library beside it, as an install lays them out."""
    module = Path(travik.__file__)
    shutil.copy(module, folder / module.name)
    if with_library:
        shutil.copy(module.parent / "libtravik_curl.so", folder / "libtravik_curl.so")


def test_libcurl_is_loaded_on_the_first_request_only(tmp_path):
    # In the build tree, and copied elsewhere with its support library as an install lays it out.
    copy_module(tmp_path, with_library=True)
    for pythonpath in (None, tmp_path):
        before, calls, after = run_calls(pythonpath)
        assert before == []
        assert calls == [["ok", "hi there"]] * 2
        assert "libtravik_curl.so" in after and any(name.startswith("libcurl") for name in after)


def test_missing_support_library_fails_each_request_clearly(tmp_path):
    copy_module(tmp_path, with_library=False)
    before, calls, after = run_calls(tmp_path)
    assert before == [] and after == []
    missing = f"libcurl support library could not be loaded ({tmp_path / 'libtravik_curl.so'}: "
    assert len(calls) == 2
    for kind, text in calls:
        assert kind != "ok" and missing in text, (kind, text)
