"""ModelCache and ProgressCallback: roots, the cache test, downloads from a loopback hub (HF_ENDPOINT)
with progress to every kind of progress object, cache hits without network, refused paths."""
import asyncio
import hashlib
import os
import pathlib

import pytest

import travik

COMMIT = "0123456789abcdef0123456789abcdef01234567"


def test_roots_and_repr(tmp_path, monkeypatch):
    missing = tmp_path / "not" / "there"
    assert travik.ModelCache.with_dir(str(missing)).cache_dir() == str(missing)
    assert not missing.exists()
    assert travik.ModelCache.with_dir("relative/dir").cache_dir() == "relative/dir"
    assert travik.ModelCache.with_dir(pathlib.Path("a/b")).cache_dir() == travik.ModelCache.with_dir("a/b").cache_dir()
    for bad in (b"/bytes/path", 3, None):
        with pytest.raises(TypeError, match="argument 'path'"):
            travik.ModelCache.with_dir(bad)
    assert repr(travik.ModelCache.with_dir("/data/models")) == 'ModelCache(cache_dir="/data/models")'
    assert repr(travik.ModelCache.with_dir('/a"b\\c')) == 'ModelCache(cache_dir="/a\\"b\\\\c")'
    monkeypatch.setenv("TRAVIK_CACHE_DIR", "/x")
    assert travik.ModelCache().cache_dir() == "/x/models"
    with pytest.raises(TypeError):
        type("Sub", (travik.ModelCache,), {})
    assert travik.CacheError.__qualname__ == "CacheException" and issubclass(travik.CacheError, travik.TravikError)


def test_is_cached(tmp_path):
    cache = travik.ModelCache.with_dir(str(tmp_path))
    assert cache.is_cached("owner/name", "f.bin") is False
    (tmp_path / "owner" / "name" / "dir.bin").mkdir(parents=True)
    assert cache.is_cached("owner/name", "dir.bin") is False
    target = tmp_path / "elsewhere"
    target.write_bytes(b"x")
    os.symlink(target, tmp_path / "owner" / "name" / "link.bin")
    assert cache.is_cached("owner/name", "link.bin") is True
    with pytest.raises(TypeError, match="argument 'file'"):
        cache.is_cached("owner/name", 1)
    # With both bad, the file is the one reported.
    with pytest.raises(TypeError, match="argument 'file'"):
        cache.is_cached(1, 2)
    with pytest.raises(TypeError, match="argument 'repo'"):
        cache.download(1, 2)


class Recorder(travik.ProgressCallback):
    def __init__(self):
        self.reports = []

    def __new__(cls, *args):
        return super().__new__(cls)

    def on_progress(self, downloaded, total=None):
        self.reports.append((downloaded, total))


class NotACallback:
    """Has on_progress but is no ProgressCallback: the object itself is called, and it cannot be."""

    def __init__(self):
        self.calls = 0

    def on_progress(self, downloaded, total=None):
        self.calls += 1


@pytest.fixture
def hub(mock_http, tmp_path, monkeypatch):
    monkeypatch.setenv("HF_ENDPOINT", mock_http.url)
    monkeypatch.setenv("HOME", str(tmp_path / "home"))

    def serve(path, content):
        etag = hashlib.sha256(content).hexdigest()
        mock_http.add_route(path, method="GET", ranges=True, body_b64=__import__("base64").b64encode(content).decode(),
                            headers=[["x-repo-commit", COMMIT], ["etag", f'"{etag}"']])

    mock_http.serve = serve
    return mock_http


async def test_download_with_progress_then_a_hit_without_network(hub, tmp_path):
    content = os.urandom(5000)
    hub.serve("/owner/name/resolve/main/config.json", content)
    cache = travik.ModelCache.with_dir(str(tmp_path / "cache"))
    recorder = Recorder()
    path = await cache.download("owner/name", "config.json", recorder)
    assert isinstance(path, str) and path == str(tmp_path / "cache" / "owner" / "name" / "config.json")
    assert pathlib.Path(path).read_bytes() == content
    assert cache.is_cached("owner/name", "config.json")
    assert recorder.reports[0] == (0, 5000) and recorder.reports[-1] == (5000, 5000)
    assert all(total == 5000 for _, total in recorder.reports)
    assert [d for d, _ in recorder.reports] == sorted(d for d, _ in recorder.reports)

    served = len(hub.requests())
    again = Recorder()
    assert await cache.download("owner/name", "config.json", progress=again) == path
    assert len(hub.requests()) == served and again.reports == []


async def test_every_kind_of_progress_object(hub, tmp_path):
    hub.serve("/o/m/resolve/main/w.bin", b"weights" * 100)
    calls = []

    def plain(downloaded, total):
        calls.append((downloaded, total))

    def raising(downloaded, total):
        raise RuntimeError("ignored")

    stranger = NotACallback()
    for index, progress in enumerate([plain, travik.ProgressCallback(), 7, raising, stranger, None]):
        cache = travik.ModelCache.with_dir(str(tmp_path / f"cache{index}"))
        path = await cache.download("o/m", "w.bin", progress)
        assert pathlib.Path(path).read_bytes() == b"weights" * 100, progress
    assert calls and calls[-1] == (700, 700)
    assert stranger.calls == 0



async def test_an_async_progress_callback_is_awaited_on_the_loop_in_order(hub, tmp_path):
    # Each report's coroutine runs to its end on the caller's loop before the next report is made; one that
    # raises is ignored like a plain callback's exception.
    content = os.urandom(300_000)
    hub.serve("/o/m/resolve/main/big.bin", content)
    loop = asyncio.get_running_loop()
    events = []

    async def on_report(downloaded, total):
        assert asyncio.get_running_loop() is loop
        events.append(("start", downloaded))
        await asyncio.sleep(0)
        events.append(("end", downloaded))
        if downloaded == 0:
            raise RuntimeError("ignored")

    class AsyncCallback(travik.ProgressCallback):
        async def on_progress(self, downloaded, total=None):
            await on_report(downloaded, total)

    for index, progress in enumerate([on_report, AsyncCallback()]):
        events.clear()
        cache = travik.ModelCache.with_dir(str(tmp_path / f"cache{index}"))
        path = await cache.download("o/m", "big.bin", progress)
        assert pathlib.Path(path).read_bytes() == content
        counts = [d for kind, d in events if kind == "start"]
        assert counts[0] == 0 and counts[-1] == len(content) and counts == sorted(counts)
        assert events == [(kind, d) for d in counts for kind in ("start", "end")]  # one report ended before the next

@pytest.mark.parametrize(
    "repo, file, text",
    [("../outside", "f", 'failed to download model: invalid repository id "../outside"'),
     ("/etc", "passwd", 'failed to download model: invalid repository id "/etc"'),
     ("owner/name", "../../../escape", 'failed to download model: invalid file name "../../../escape"'),
     ("owner/name", "/etc/passwd", 'failed to download model: invalid file name "/etc/passwd"')],
)
async def test_refused_paths_write_nothing(hub, tmp_path, repo, file, text):
    root = tmp_path / "cache"
    with pytest.raises(travik.CacheError) as raised:
        await travik.ModelCache.with_dir(str(root)).download(repo, file)
    assert str(raised.value) == text
    assert not root.exists() and hub.requests() == []


async def test_a_failed_download_is_not_taken_for_cached(hub, tmp_path):
    hub.add_route("/owner/gone/resolve/main/f", status=404, body="no")
    cache = travik.ModelCache.with_dir(str(tmp_path / "cache"))
    with pytest.raises(travik.CacheError, match="^failed to download model: "):
        await cache.download("owner/gone", "f")
    assert not cache.is_cached("owner/gone", "f")


def test_progress_callback_base():
    base = travik.ProgressCallback()
    assert base.on_progress(1) is None and base.on_progress(1, 10) is None
    with pytest.raises(OverflowError):
        base.on_progress(-1)
    with pytest.raises(TypeError, match="argument 'downloaded'"):
        base.on_progress("1")
    with pytest.raises(TypeError, match="argument 'total'"):
        base.on_progress(1, 1.5)
    with pytest.raises(TypeError):
        travik.ProgressCallback(1)

    class WithArguments(travik.ProgressCallback):
        def __init__(self, label):
            self.label = label

    with pytest.raises(TypeError, match=r"^ProgressCallback\(\) takes no arguments$"):
        WithArguments("x")
    assert Recorder().reports == []  # a subclass with its own __new__ may take arguments
    with pytest.raises(TypeError):
        travik.ProgressCallback.on_progress(object(), 1)


def test_download_argument_faults(tmp_path):
    cache = travik.ModelCache.with_dir(str(tmp_path))
    with pytest.raises(TypeError, match="argument 'repo'"):
        cache.download(1, "f")
