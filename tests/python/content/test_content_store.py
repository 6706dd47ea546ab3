"""ContentStore from Python: the in-memory and local-file stores' put / resolve / fetch / stream / metadata /
delete, the body rules, the base class for Python subclasses, reprs without secrets, the OpenAI Files store
against the mock (multipart body and headers), and the refusals that keep handles from reaching other
resources (path segments, fal's internal addresses)."""
import asyncio
import json
import base64
import contextvars
import gc
import os
import pathlib
import stat
import weakref

import pytest

import travik
from travik import ContentHandle, ContentKind, ContentStore

METHODS = ["put", "resolve", "fetch_bytes", "fetch_stream", "metadata", "delete"]


async def collect(stream):
    return [chunk async for chunk in stream]


@pytest.mark.parametrize("body", [b"hello", bytearray(b"hello"), list(b"hello"), memoryview(b"hello")])
async def test_in_memory_round_trip_for_every_bytes_like_body(body):
    store = ContentStore.in_memory()
    handle = await store.put(body, mime_type="text/plain", display_name="h.txt")
    assert handle.id.startswith("travik_") and len(handle.id) == 23
    assert (handle.kind, handle.mime_type, handle.byte_size, handle.display_name) == (ContentKind.Code, "text/plain", 5, "h.txt")
    data = await store.fetch_bytes(handle)
    assert type(data) is bytes and data == b"hello"
    assert await store.resolve(handle) == {"data": base64.b64encode(b"hello").decode(), "type": "base64"}
    assert await store.metadata(handle) == {"kind": "code", "mime_type": "text/plain", "byte_size": 5, "display_name": "h.txt"}
    assert list(await store.metadata(handle)) == ["kind", "mime_type", "byte_size", "display_name"]
    assert await collect(await store.fetch_stream(handle)) == [b"hello"]
    assert await store.delete(handle) is None
    with pytest.raises(travik.TravikError, match="not found"):
        await store.fetch_bytes(handle)


async def test_in_memory_sniffs_kind_and_keeps_urls_as_references():
    store = ContentStore.in_memory()
    png = await store.put(b"\x89PNG\r\n\x1a\n" + b"\0" * 16)
    assert (png.kind, png.mime_type) == (ContentKind.Image, "image/png")
    url = await store.put("https://example.com/a.jpg", kind=ContentKind.Image)
    assert await store.resolve(url) == {"type": "url", "url": "https://example.com/a.jpg"}
    with pytest.raises(travik.UnsupportedError):
        await store.fetch_bytes(url)


@pytest.mark.parametrize("body", [None, 3, {"a": 1}, [1, 256]])
def test_bodies_of_no_accepted_kind_are_refused_at_call_time(body):
    with pytest.raises(ValueError, match=r"^ContentStore body must be bytes, str \(URL\), or pathlib.Path$"):
        ContentStore.in_memory().put(body)


def test_argument_checks_at_call_time():
    store = ContentStore.in_memory()
    with pytest.raises(TypeError, match="argument 'kind'"):
        store.put(b"x", kind="image")
    with pytest.raises(TypeError):
        store.put(b"x", ContentKind.Image)
    with pytest.raises(OverflowError):
        store.put(b"x", byte_size=-1)
    for method in METHODS[1:]:
        with pytest.raises(TypeError, match="argument 'handle'"):
            getattr(store, method)("id")


async def test_local_file_store_round_trip_modes_and_own_file(tmp_path):
    root = tmp_path / "a" / "b"
    store = ContentStore.local_file(root)
    assert stat.S_IMODE(os.stat(root).st_mode) == 0o700
    assert repr(store).startswith(f'ContentStore(LocalFileContentStore {{ root: "{root}", index: ')
    payload = bytes(range(256)) * 100
    handle = await store.put(payload, mime_type="application/pdf", display_name="../../escape.pdf")
    files = list(root.iterdir())
    assert len(files) == 1 and files[0].name == handle.id + ".pdf"
    assert stat.S_IMODE(os.stat(files[0]).st_mode) == 0o600
    assert await store.fetch_bytes(handle) == payload
    chunks = await collect(await store.fetch_stream(handle))
    assert b"".join(chunks) == payload and max(map(len, chunks)) == 4096
    assert (await store.resolve(handle))["type"] == "file"
    await store.delete(handle)
    assert list(root.iterdir()) == []

    own = tmp_path / "mine.txt"
    own.write_bytes(b"keep me")
    registered = await store.put(own)
    assert registered.display_name == "mine.txt"
    assert await store.fetch_bytes(registered) == b"keep me"
    await store.delete(registered)
    assert own.read_bytes() == b"keep me"  # a caller's file is forgotten, never deleted
    with pytest.raises(travik.TravikError):
        await store.fetch_bytes(registered)


def test_local_file_refuses_a_root_that_is_a_file(tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("x")
    with pytest.raises(travik.TravikError) as info:
        ContentStore.local_file(blocker)
    assert str(info.value).startswith(f"request failed: LocalFileContentStore: failed to create root '{blocker}': ")


def test_a_put_killed_part_way_leaves_nothing_behind(tmp_path):
    """kill -9 while a process writes large puts: no partial file stays, under a final name or a temporary one,
    once a store opens the folder again."""
    import signal
    import subprocess
    import sys
    import time

    root = tmp_path / "root"
    code = (
        "import asyncio, sys, travik\n"
        "async def main():\n"
        "    store = travik.ContentStore.local_file(sys.argv[1])\n"
        "    body = b'x' * (8 << 20)\n"
        "    print('ready', flush=True)\n"
        "    while True:\n"
        "        await store.put(body)\n"
        "asyncio.run(main())\n"
    )
    for delay in (0.05, 0.2, 0.4):
        child = subprocess.Popen([sys.executable, "-c", code, str(root)], stdout=subprocess.PIPE, text=True)
        try:
            assert child.stdout.readline() == "ready\n"
            time.sleep(delay)  # somewhere inside one of the puts; any moment is a fair one
        finally:
            child.send_signal(signal.SIGKILL)
            child.wait()
            child.stdout.close()
    # Whatever the killed writers left under a temporary name is gone once the folder is opened again (a file
    # created in the last few seconds waits for a later opening, so the leftovers are aged first).
    for leftover in root.glob(".travik_*"):
        os.utime(leftover, (time.time() - 600, time.time() - 600))
    ContentStore.local_file(root)
    assert [p.name for p in root.iterdir() if p.name.startswith(".")] == []
    for finished in root.iterdir():
        assert finished.stat().st_size == 8 << 20, finished.name  # a finished file is always whole


async def test_the_base_class_and_subclasses():
    base = ContentStore()
    assert repr(base) == "ContentStore(<subclass>)"
    handle = ContentHandle("x", ContentKind.Image)
    with pytest.raises(NotImplementedError, match=r"^ContentStore subclass must override `put\(\)`$"):
        base.put(b"x")
    for method in METHODS[1:]:
        with pytest.raises(NotImplementedError) as info:
            getattr(base, method)(handle)
        assert str(info.value) == f"ContentStore subclass must override `{method}()`"
    with pytest.raises(TypeError):
        ContentStore(1)
    with pytest.raises(TypeError):
        ContentStore(x=1)

    class Mine(ContentStore):
        async def put(self, body, **hints):
            return ContentHandle("mine", ContentKind.Data)

    mine = Mine()
    assert (await mine.put(b"x")).id == "mine"
    with pytest.raises(NotImplementedError, match="resolve"):
        mine.resolve(handle)
    assert type(Mine.in_memory()) is ContentStore


async def test_unawaited_put_still_stores():
    store = ContentStore.in_memory()
    future = store.put(b"later")
    await asyncio.sleep(0)
    handle = await asyncio.wait_for(asyncio.shield(future), 5)
    assert await store.fetch_bytes(handle) == b"later"


@pytest.mark.parametrize("factory", ["openai_files", "anthropic_files", "gemini_files", "fal_storage"])
def test_provider_store_reprs_never_show_the_key(factory):
    store = getattr(ContentStore, factory)("sk-secret-123")
    assert "sk-secret-123" not in repr(store)
    assert getattr(ContentStore, factory)("") is not None


async def test_openai_files_upload_fetch_and_delete_on_the_wire(mock_http):
    mock_http.add_route("/v1/files", method="POST", status=200,
                        body='{"id": "file-abc", "object": "file", "bytes": 3, "filename": "a.txt", "purpose": "user_data"}')
    mock_http.add_route("/v1/files/file-abc/content", method="GET", status=200, body="abc")
    mock_http.add_route("/v1/files/file-abc", method="DELETE", status=200, body='{"id": "file-abc", "deleted": true}')
    store = ContentStore.openai_files("sk-test", base_url=mock_http.url + "/v1")
    handle = await store.put(b"abc", display_name="a.txt", mime_type="text/plain")
    assert handle.id == "file-abc"
    headers = dict((k.lower(), v) for k, v in mock_http.request_headers("/v1/files"))
    assert headers["authorization"] == "Bearer sk-test"
    assert headers["content-type"].startswith("multipart/form-data; boundary=")
    boundary = headers["content-type"].split("boundary=", 1)[1]
    body = mock_http.request_body("/v1/files")
    assert body.startswith(f'--{boundary}\r\nContent-Disposition: form-data; name="purpose"\r\n\r\nuser_data\r\n'.encode())
    assert b"\r\nContent-Type: text/plain\r\n\r\nabc\r\n" in body and body.endswith(f"--{boundary}--\r\n".encode())
    assert await store.resolve(handle) == {"id": "file-abc", "provider": "openai", "type": "provider_file"}
    assert await store.fetch_bytes(handle) == b"abc"
    await store.delete(handle)
    assert [r["method"] for r in mock_http.requests()] == ["POST", "GET", "DELETE"]


async def test_an_operation_that_waited_keeps_nothing_of_its_caller_once_done(mock_http):
    # Uploads in flight together resume on other workers than they started on; once they are done, nothing of
    # their callers' contexts (here each caller's own object in a context variable) may stay behind.
    mock_http.add_route("/v1/files", method="POST", status=200, body='{"id": "file-abc"}', delay=0.005)
    store = ContentStore.openai_files("sk-test", base_url=mock_http.url + "/v1")
    variable = contextvars.ContextVar("variable")
    await store.put(b"warm")  # the loop's first call sets up what lives as long as the loop

    class Held:
        pass

    for _ in range(10):
        marks = []

        async def upload():
            held = Held()
            marks.append(weakref.ref(held))
            variable.set(held)
            await store.put(b"abc")

        await asyncio.gather(*(asyncio.create_task(upload()) for _ in range(3)))
        await store.put(b"last")  # this context, not an uploader's, is now the latest caller's
        for _ in range(3):
            await asyncio.sleep(0)
        gc.collect()
        assert [mark() for mark in marks] == [None] * 3


@pytest.mark.parametrize("bad_id", ["..", ".", ""])
async def test_openai_files_refuses_ids_that_are_not_one_path_segment(mock_http, bad_id):
    store = ContentStore.openai_files("sk-test", base_url=mock_http.url + "/v1")
    with pytest.raises(travik.ValidationError):
        await store.fetch_bytes(ContentHandle(bad_id, ContentKind.Document))
    assert mock_http.requests() == []


async def test_openai_files_percent_encodes_an_id_as_one_segment(mock_http):
    mock_http.add_route("/v1/files/..%2Fsecret/content", method="GET", status=200, body="x")
    store = ContentStore.openai_files("sk-test", base_url=mock_http.url + "/v1")
    assert await store.fetch_bytes(ContentHandle("../secret", ContentKind.Document)) == b"x"
    assert mock_http.requests()[0]["path"] == "/v1/files/..%2Fsecret/content"


@pytest.mark.parametrize("url", ["http://example.com/f.png", "https://127.0.0.1/f", "https://10.0.0.1/f",
                                 "https://169.254.169.254/latest", "https://[::1]/f"])
async def test_fal_store_never_fetches_internal_or_plain_http_urls(url):
    store = ContentStore.fal_storage("fal-key")
    for method in ("fetch_bytes", "fetch_stream"):
        with pytest.raises(travik.ValidationError):
            await getattr(store, method)(ContentHandle(url, ContentKind.Image))


async def test_fal_delete_reports_unsupported():
    store = ContentStore.fal_storage("fal-key")
    with pytest.raises(travik.UnsupportedError):
        await store.delete(ContentHandle("https://v3.fal.media/files/x.png", ContentKind.Image))


async def test_gemini_fetch_bytes_is_unsupported_with_its_text():
    store = ContentStore.gemini_files("g-key")
    with pytest.raises(travik.UnsupportedError) as info:
        await store.fetch_bytes(ContentHandle("files/abc", ContentKind.Video))
    assert "GeminiFilesStore::fetch_bytes is not supported" in str(info.value)


# --- the file services on the wire -------------------------------------------------------------------------

from file_services_wire import anthropic_file, fal_initiate, gemini_file, multipart_parts  # noqa: E402


def _headers(mock_http, path):
    return {k.lower(): v for k, v in mock_http.request_headers(path)}


async def test_anthropic_files_upload_sends_the_beta_headers_and_a_form(mock_http):
    mock_http.add_route("/v1/files", method="POST", **anthropic_file("file_011", "doc.pdf", 4, "application/pdf"))
    mock_http.add_route("/v1/files/file_011", method="DELETE", status=200, body='{"id": "file_011", "type": "file_deleted"}')
    store = ContentStore.anthropic_files("sk-ant", base_url=mock_http.url + "/v1")
    handle = await store.put(b"%PDF", mime_type="application/pdf", display_name="doc.pdf")
    assert handle.id.startswith("travik_") and handle.kind == ContentKind.Document  # a local id for the remote file
    headers = _headers(mock_http, "/v1/files")
    assert (headers["x-api-key"], headers["anthropic-version"], headers["anthropic-beta"]) == (
        "sk-ant", "2023-06-01", "files-api-2025-04-14")
    parts = multipart_parts(mock_http.request_body("/v1/files"), headers["content-type"])
    assert len(parts) == 1 and parts[0][1] == b"%PDF"
    assert parts[0][0]["content-disposition"] == 'form-data; name="file"; filename="doc.pdf"'
    assert await store.resolve(handle) == {"id": "file_011", "provider": "anthropic", "type": "provider_file"}
    await store.delete(handle)


async def test_gemini_files_upload_is_multipart_related(mock_http):
    uri = "https://generativelanguage.googleapis.com/v1beta/files/abc123"
    mock_http.add_route("/upload/v1beta/files", method="POST", **gemini_file("files/abc123", uri, "audio/mpeg", 3))
    store = ContentStore.gemini_files("g-key", base_url=mock_http.url)
    handle = await store.put(b"ID3", mime_type="audio/mpeg", display_name="a.mp3")
    assert (handle.id, handle.kind, handle.byte_size, handle.display_name) == (uri, ContentKind.Audio, 3, "a.mp3")
    request = mock_http.requests()[0]
    assert request["query"] == "uploadType=multipart"
    headers = _headers(mock_http, "/upload/v1beta/files")
    assert headers["x-goog-api-key"] == "g-key" and headers["content-type"].startswith("multipart/related; boundary=")
    (meta_headers, meta), (data_headers, data) = multipart_parts(
        mock_http.request_body("/upload/v1beta/files"), headers["content-type"])
    assert meta_headers["content-type"] == "application/json; charset=UTF-8"
    assert "a.mp3" in meta.decode()
    assert (data_headers["content-type"], data) == ("audio/mpeg", b"ID3")


@pytest.mark.parametrize("name", ["files/../secret", "files/a/b", "files/"])
async def test_gemini_refuses_resource_names_that_are_not_one_file(mock_http, name):
    store = ContentStore.gemini_files("g-key", base_url=mock_http.url)
    with pytest.raises(travik.ValidationError):
        await store.delete(ContentHandle(name, ContentKind.Video))
    assert mock_http.requests() == []


async def test_fal_upload_initiates_then_puts_without_credentials(mock_http):
    upload = mock_http.url + "/upload/slot-1"
    mock_http.add_route("/storage/upload/initiate", method="POST",
                        **fal_initiate(upload, "https://v3.fal.media/files/x/a.png"))
    mock_http.add_route("/upload/slot-1", method="PUT", status=200, body="")
    store = ContentStore.fal_storage("fal-key", base_url=mock_http.url)
    handle = await store.put(b"\x89PNG\r\n\x1a\n", display_name="a.png")
    assert handle.id == "https://v3.fal.media/files/x/a.png" and handle.kind == ContentKind.Image
    initiate = _headers(mock_http, "/storage/upload/initiate")
    assert initiate["authorization"] == "Key fal-key"
    assert json.loads(mock_http.request_body("/storage/upload/initiate")) == {
        "file_name": "a.png", "content_type": "image/png"}
    put = _headers(mock_http, "/upload/slot-1")
    assert "authorization" not in put and mock_http.request_body("/upload/slot-1") == b"\x89PNG\r\n\x1a\n"
    assert await store.resolve(handle) == {"type": "url", "url": handle.id}
