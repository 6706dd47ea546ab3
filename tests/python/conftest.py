"""Shared pytest fixtures."""
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))

from mock_http import MockHttpServer, make_certs  # noqa: E402


@pytest.fixture
def mock_http():
    """A scriptable HTTP server on 127.0.0.1 (see tests/support/mock_http.py); `.url`, `.add_route`, `.requests`."""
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
