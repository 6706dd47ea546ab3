"""Shared pytest fixtures."""
import hashlib
import importlib
import shutil
import sys
from pathlib import Path

import pytest

# Helper modules import by name from any test folder: the shared ones here and the mock servers in tests/support.
sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))

from mock_http import MockHttpServer, make_certs  # noqa: E402
from single_core import single_core  # noqa: E402
from warm_bytecode import paths_of, wanted, warm  # noqa: E402

TIKTOKEN_DATA = Path(__file__).resolve().parents[2] / "data" / "tiktoken"
TIKTOKEN_BASE_URL = "https://openaipublic.blob.core.windows.net/encodings/"
# The local engines' tests, and the examples, some of which run the engines in child processes.
ONE_CORE_TESTS = (Path(__file__).resolve().parent / "local",
                  Path(__file__).resolve().parent / "project" / "test_examples.py")


def pytest_configure(config):
    """With workers, the test tree is compiled once here before they start (see tests/support/warm_bytecode.py)."""
    if wanted(config):
        warm(config, paths_of(config), [Path(__file__).resolve().parent.parent / "support"])


@pytest.fixture(autouse=True)
def local_engines_on_one_core(request):
    """The tests that run the local engines do so on one core per pytest worker (see tests/support/single_core.py)."""
    if not any(path == request.path or path in request.path.parents for path in ONE_CORE_TESTS):
        yield
        return
    with single_core():
        yield


@pytest.fixture
def mock_http():
    """A scriptable HTTP server on 127.0.0.1 (see tests/support/mock_http.py); `.url`, `.add_route`, `.requests`,
    `.request_body(path, n)`, `.request_headers(path, n)`. OpenAI-format routes: tests/support/openai_wire.py."""
    with MockHttpServer() as server:
        yield server


@pytest.fixture(scope="session")
def test_certs(tmp_path_factory):
    """A test CA and a server certificate for localhost/127.0.0.1: a dict of paths (ca, cert, key)."""
    directory = tmp_path_factory.mktemp("certs")
    make_certs(str(directory))
    return {"ca": str(directory / "ca.pem"), "cert": str(directory / "server.pem"), "key": str(directory / "server.key")}


@pytest.fixture
def mock_https(test_certs):
    """The mock server over TLS, with a certificate signed by `test_certs["ca"]`."""
    with MockHttpServer(cert=test_certs["cert"], key=test_certs["key"]) as server:
        yield server


@pytest.fixture
def mock_proxy():
    """A forward and CONNECT proxy on 127.0.0.1 that records what passes through it."""
    with MockHttpServer(proxy=True) as server:
        yield server


@pytest.fixture
def travik_imported_again():
    """`travik` imported a second time, as a new module object; the first is back in sys.modules afterwards."""
    first = sys.modules["travik"]
    del sys.modules["travik"]
    try:
        yield importlib.import_module("travik")
    finally:
        sys.modules["travik"] = first


@pytest.fixture(scope="module")
def offline_tiktoken(tmp_path_factory):
    """The rank files in data/tiktoken for both travik and the independent `tiktoken` package, offline.

    tiktoken's cache directory gets the same files, each named by the SHA-1 of its download URL; both
    environment variables are put back afterwards.
    """
    cache = tmp_path_factory.mktemp("tiktoken-cache")
    for rank_file in ["cl100k_base", "o200k_base", "p50k_base", "r50k_base"]:
        url = f"{TIKTOKEN_BASE_URL}{rank_file}.tiktoken"
        shutil.copy(TIKTOKEN_DATA / f"{rank_file}.tiktoken", cache / hashlib.sha1(url.encode()).hexdigest())
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("TIKTOKEN_CACHE_DIR", str(cache))
        patch.setenv("TRAVIK_TIKTOKEN_DIR", str(TIKTOKEN_DATA))
        yield
