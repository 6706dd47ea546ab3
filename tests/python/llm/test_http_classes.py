"""HttpClientConfig values and the HttpClient base class."""
import asyncio
import math

import pytest

from travik import HttpClient, HttpClientConfig

NEGATIVE = "cannot convert float seconds to Duration: value is negative"
TOO_BIG = "cannot convert float seconds to Duration: value is either too big or NaN"


@pytest.mark.parametrize("kwargs, request_timeout, connect_timeout, text", [
    ({}, 60.0, 10.0, "HttpClientConfig(request_timeout=Some(60.0), connect_timeout=Some(10.0), user_agent=None)"),
    ({"request_timeout": None}, None, 10.0,
     "HttpClientConfig(request_timeout=None, connect_timeout=Some(10.0), user_agent=None)"),
    ({"request_timeout": 30, "connect_timeout": 0.5, "user_agent": 'bot "1"'}, 30.0, 0.5,
     'HttpClientConfig(request_timeout=Some(30.0), connect_timeout=Some(0.5), user_agent=Some("bot \\"1\\""))'),
    ({"request_timeout": 0.1, "connect_timeout": 1e-10}, 0.1, 0.0,
     "HttpClientConfig(request_timeout=Some(0.1), connect_timeout=Some(0.0), user_agent=None)"),
    ({"request_timeout": 1e-5, "connect_timeout": -0.0}, 1e-5, 0.0,
     "HttpClientConfig(request_timeout=Some(1e-5), connect_timeout=Some(0.0), user_agent=None)"),
    ({"request_timeout": 2.0**63}, 2.0**63, 10.0,
     "HttpClientConfig(request_timeout=Some(9.223372036854776e18), connect_timeout=Some(10.0), user_agent=None)"),
])
def test_config_values_and_repr(kwargs, request_timeout, connect_timeout, text):
    config = HttpClientConfig(**kwargs)
    assert (config.request_timeout, config.connect_timeout) == (request_timeout, connect_timeout)
    assert config.user_agent == kwargs.get("user_agent")
    assert repr(config) == text


def test_unlimited_and_immutability():
    config = HttpClientConfig.unlimited()
    assert (config.request_timeout, config.connect_timeout, config.user_agent) == (None, None, None)
    assert repr(config) == "HttpClientConfig(request_timeout=None, connect_timeout=None, user_agent=None)"
    with pytest.raises(AttributeError):
        config.request_timeout = 3
    assert HttpClientConfig() != HttpClientConfig(), "equality is identity"


@pytest.mark.parametrize("kwargs, error, text", [
    ({"request_timeout": -1}, ValueError, NEGATIVE),
    ({"connect_timeout": -1e-10}, ValueError, NEGATIVE),
    ({"request_timeout": -math.inf}, ValueError, NEGATIVE),
    ({"request_timeout": math.nan}, ValueError, TOO_BIG),
    ({"connect_timeout": math.inf}, ValueError, TOO_BIG),
    ({"request_timeout": 2.0**64}, ValueError, TOO_BIG),
    ({"request_timeout": "30"}, TypeError, "argument 'request_timeout': must be real number, not str"),
    ({"user_agent": 5}, TypeError, "argument 'user_agent': 'int' object is not an instance of 'str'"),
    # Every argument is read before a duration is made: the type error of a later argument wins.
    ({"request_timeout": -1, "user_agent": 5}, TypeError,
     "argument 'user_agent': 'int' object is not an instance of 'str'"),
])
def test_config_refusals(kwargs, error, text):
    with pytest.raises(error) as raised:
        HttpClientConfig(**kwargs)
    assert str(raised.value) == text


def test_config_is_keyword_only():
    with pytest.raises(TypeError):
        HttpClientConfig(30)


def test_http_client_base_methods_fail_when_awaited():
    client = HttpClient()

    async def main():
        for method, name in ((client.send, "send"), (client.send_streaming, "send_streaming")):
            awaitable = method({"method": "GET", "url": "http://x", "headers": []})
            with pytest.raises(NotImplementedError, match=rf"^subclass must override {name}\(\)$"):
                await awaitable

    asyncio.run(main())
    with pytest.raises(RuntimeError, match="no running event loop"):
        client.send({})
    with pytest.raises(TypeError):
        client.send()
    with pytest.raises(TypeError):
        HttpClient(1)



def test_handle_class_is_closed():
    from travik import HttpClientHandle

    with pytest.raises(TypeError):
        HttpClientHandle()
    with pytest.raises(TypeError):
        type("Mine", (HttpClientHandle,), {})
