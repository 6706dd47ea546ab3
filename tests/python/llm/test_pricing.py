"""Pricing: the registry functions, the price classes, and refreshing from a catalogue server."""
import asyncio
import inspect
import json

import pytest

import travik


def test_model_pricing_and_entry():
    assert repr(travik.ModelPricing()) == (
        "ModelPricing(input_per_million=None, output_per_million=None, per_image=None, per_second=None)")
    p = travik.ModelPricing(input_per_million=1, output_per_million=2.5)
    assert type(p.input_per_million) is float and p.input_per_million == 1.0
    assert repr(p) == ("ModelPricing(input_per_million=Some(1.0), output_per_million=Some(2.5), per_image=None, "
                       "per_second=None)")
    e = travik.PricingEntry(input_per_million=1.0, output_per_million=2.5)
    assert repr(e) == "PricingEntry(input_per_million=1, output_per_million=2.5, per_image=None, per_second=None)"
    e = travik.PricingEntry(input_per_million=0.00001, output_per_million=3, per_image=2.5e-5, per_second=1e16)
    assert repr(e) == ("PricingEntry(input_per_million=0.00001, output_per_million=3, per_image=Some(2.5e-5), "
                       "per_second=Some(1e16))")
    assert travik.ModelPricing.__text_signature__ == (
        "(*, input_per_million=None, output_per_million=None, per_image=None, per_second=None)")
    assert travik.ModelPricing.__module__ == "builtins"


@pytest.mark.parametrize("make", [
    lambda: travik.ModelPricing(1.0),
    lambda: travik.PricingEntry(output_per_million=1.0),
    lambda: travik.PricingEntry(input_per_million=None, output_per_million=1.0),
    lambda: travik.ModelPricing(input_per_million="cheap"),
])
def test_constructor_errors(make):
    with pytest.raises(TypeError):
        make()


def test_classes_are_final_and_frozen():
    p = travik.ModelPricing(per_image=0.04)
    with pytest.raises(AttributeError):
        p.per_image = 1.0
    assert p.per_image == 0.04
    with pytest.raises(TypeError):
        type("Sub", (travik.ModelPricing,), {})


def test_lookup_and_register():
    gpt = travik.lookup_pricing("gpt-4o")
    assert (gpt.input_per_million, gpt.output_per_million, gpt.per_image, gpt.per_second) == (2.5, 10.0, None, None)
    assert travik.lookup_pricing("OpenAI/GPT-4O-MINI").input_per_million == 0.15
    assert travik.lookup_pricing("no-such-model-xyz") is None

    travik.register_pricing("Py-Model", travik.ModelPricing(input_per_million=1.0, output_per_million=2.0,
                                                            per_image=0.04))
    got = travik.lookup_pricing("vendor/py-model")
    assert (got.input_per_million, got.output_per_million, got.per_image, got.per_second) == (1.0, 2.0, 0.04, None)
    assert got is not travik.lookup_pricing("py-model")  # fresh objects

    # a record without both token prices is ignored
    travik.register_pricing("half-priced-model", travik.ModelPricing(input_per_million=1.0))
    assert travik.lookup_pricing("half-priced-model") is None

    with pytest.raises(TypeError, match="pricing"):
        travik.register_pricing("x", travik.PricingEntry(input_per_million=1, output_per_million=2))
    with pytest.raises(TypeError, match="model_id"):
        travik.lookup_pricing(3)


def test_media_costs():
    travik.register_pricing("img-model", travik.ModelPricing(input_per_million=0, output_per_million=0,
                                                             per_image=0.04, per_second=0.5))
    assert travik.compute_image_cost("img-model", 3) == 0.04 * 3.0
    assert travik.compute_image_cost("img-model", 0) == 0.0
    assert travik.compute_audio_cost("img-model", 2.0) == travik.compute_video_cost("img-model", 2.0) == 1.0
    assert travik.compute_image_cost("gpt-4o", 3) is None
    with pytest.raises(OverflowError, match="^out of range integral type conversion attempted$"):
        travik.compute_image_cost("img-model", -1)
    with pytest.raises(OverflowError):
        travik.compute_image_cost("img-model", 2**32)
    with pytest.raises(TypeError):
        travik.compute_image_cost("img-model", 1.5)


@pytest.mark.parametrize("call,argument", [
    (lambda: travik.lookup_pricing(None), "model_id"),
    (lambda: travik.register_pricing(None, travik.ModelPricing()), "model_id"),
    (lambda: travik.register_pricing("m", None), "pricing"),
    (lambda: travik.compute_image_cost("m", None), "image_count"),
    (lambda: travik.compute_audio_cost(b"m", 1.0), "model_id"),
    (lambda: travik.compute_video_cost("m", None), "seconds"),
    (lambda: travik.refresh_default_with_url(None), "url"),
    (lambda: travik.refresh_pricing(5), "url"),
    (lambda: travik.fetch_one_default(None), "model_id"),
    (lambda: travik.fetch_one_default_with_url_base(None, "m"), "url_base"),
    (lambda: travik.fetch_one_default_with_url_base("http://h/", None), "model_id"),
], ids=lambda v: v if isinstance(v, str) else "")
def test_argument_errors_name_the_argument(call, argument):
    # raised at call time, before any awaitable exists
    with pytest.raises(TypeError, match=f"^argument '{argument}': "):
        call()


def test_function_signatures():
    assert travik.refresh_pricing.__text_signature__ == "(url=None)"
    assert travik.fetch_one_default_with_url_base.__text_signature__ == "(url_base, model_id)"
    assert travik.refresh_default.__doc__.rstrip().endswith("Returns the number of pricing entries registered.")
    assert travik.DEFAULT_PRICING_URL.startswith("https://") and travik.DEFAULT_PRICING_URL.endswith(
        "/api/pricing.json")
    assert travik.DEFAULT_MODEL_PRICING_URL_BASE.endswith("/api/pricing/model/")


CATALOGUE = {
    "updated_at": "2026-12-01",
    "models": {
        "openai/refresh-model-a": {"input_per_million": 2, "output_per_million": 8, "source": "x"},
        "refresh-model-b": {"input_per_million": 1.5, "output_per_million": 3.0, "per_image": None,
                            "per_second": 0.25},
        "refresh-model-c": [0.5, 1.0, 0.02, None],
    },
}


async def test_refresh_pricing_registers_the_catalogue(mock_http):
    mock_http.add_route("/api/pricing.json", body=json.dumps(CATALOGUE))
    count = await travik.refresh_pricing(mock_http.url + "/api/pricing.json")
    assert count == 3
    a = travik.lookup_pricing("refresh-model-a")
    assert (a.input_per_million, a.output_per_million) == (2.0, 8.0)
    b = travik.lookup_pricing("refresh-model-b")
    assert (b.per_image, b.per_second) == (None, 0.25)
    assert travik.lookup_pricing("refresh-model-c").per_image == 0.02
    assert mock_http.requests()[0]["method"] == "GET"


@pytest.mark.parametrize("status,body,message", [
    (500, "oops", "completion error: invalid response: pricing fetch from {url} returned HTTP 500"),
    (403, "{}", "completion error: invalid response: pricing fetch from {url} returned HTTP 403"),
    (204, "", "serialization error: EOF while parsing a value at line 1 column 0"),
    (200, '{"models": {"bad-model": {"input_per_million": 1}}}',
     "serialization error: missing field `output_per_million` at line 1 column 49"),
    (200, '{"models": {}} trailing', "serialization error: trailing characters at line 1 column 16"),
    (200, '{"prices": {}}', "serialization error: missing field `models` at line 1 column 14"),
])
async def test_refresh_failures_register_nothing(mock_http, status, body, message):
    mock_http.add_route("/cat.json", status=status, body=body)
    url = mock_http.url + "/cat.json"
    with pytest.raises(RuntimeError) as info:
        await travik.refresh_default_with_url(url)
    assert type(info.value) is RuntimeError
    assert str(info.value) == message.format(url=url)
    assert travik.lookup_pricing("bad-model") is None


async def test_refresh_errors_show_no_key_from_the_url(mock_http):
    mock_http.add_route("/p.json", status=500, body="oops")
    host = mock_http.url.removeprefix("http://")
    shown = f"completion error: invalid response: pricing fetch from http://{host}/p.json returned HTTP 500"
    for url, message in [
        (f"http://user:CANARY@{host}/p.json", shown),
        (f"http://{host}/p.json?api_key=CANARY", shown.replace("/p.json", "/p.json?api_key=[REDACTED]")),
        ("http://user:CANARY@127.0.0.1:1/p.json?api_key=CANARY", None),  # nothing listens on port 1
    ]:
        with pytest.raises(RuntimeError) as info:
            await travik.refresh_pricing(url)
        assert "CANARY" not in str(info.value), url
        if message is None:
            assert str(info.value).startswith("request failed: "), str(info.value)
        else:
            assert str(info.value) == message


async def test_refresh_errors_are_runtime_errors_not_travik_errors():
    with pytest.raises(RuntimeError) as info:
        await travik.refresh_pricing("")  # empty text is a URL, not "use the default"
    assert not isinstance(info.value, travik.TravikError)
    assert str(info.value).startswith("request failed: ")


async def test_empty_catalogue(mock_http):
    mock_http.add_route("/empty.json", body='{"models": {}}')
    assert await travik.refresh_pricing(mock_http.url + "/empty.json") == 0


async def test_fetch_one(mock_http):
    mock_http.add_route("/api/pricing/model/One-Model", body='{"input_per_million": 4, "output_per_million": 5}')
    base = mock_http.url + "/api/pricing/model/"
    got = await travik.fetch_one_default_with_url_base(base, "One-Model")
    assert (got.input_per_million, got.output_per_million, got.per_image) == (4.0, 5.0, None)
    assert travik.lookup_pricing("one-model").input_per_million == 4.0

    # unknown model: 404 is None, registry untouched
    assert await travik.fetch_one_default_with_url_base(base, "missing-model") is None
    assert travik.lookup_pricing("missing-model") is None

    mock_http.add_route("/api/pricing/model/broken", status=500, body="x")
    with pytest.raises(RuntimeError, match="returned HTTP 500$"):
        await travik.fetch_one_default_with_url_base(base, "broken")


async def test_fetch_one_keeps_the_model_id_in_one_path_segment(mock_http):
    base = mock_http.url + "/api/pricing/model/"
    assert await travik.fetch_one_default_with_url_base(base, "vendor/x?y=1#z") is None
    seen = mock_http.requests()[-1]
    assert seen["target"] == "/api/pricing/model/vendor%2Fx%3Fy%3D1%23z"
    assert seen["query"] == ""


async def test_cancelled_refresh_stops_the_request(mock_http):
    mock_http.add_route("/slow.json", delay=5, body='{"models": {"slow-model": [1, 2, null, null]}}')
    task = asyncio.ensure_future(travik.refresh_pricing(mock_http.url + "/slow.json"))
    await asyncio.sleep(0.2)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert travik.lookup_pricing("slow-model") is None


def test_awaitables_need_a_running_loop():
    with pytest.raises(RuntimeError):
        travik.refresh_pricing("http://127.0.0.1:9/x")
