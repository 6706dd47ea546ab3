"""The module frame: names, constants, exception classes and the error mapping."""
import builtins
import pathlib

import pytest

import travik
import _travik_testing as native

EXCEPTIONS = {
    # module attribute: (class name, base module attribute)
    "TravikError": ("TravikException", None),
    "AuthError": ("AuthError", "TravikError"),
    "RateLimitError": ("RateLimitError", "TravikError"),
    "TimeoutError": ("TravikTimeoutError", "TravikError"),
    "ValidationError": ("ValidationError", "TravikError"),
    "ContentPolicyError": ("ContentPolicyError", "TravikError"),
    "ProviderError": ("ProviderError", "TravikError"),
    "UnsupportedError": ("UnsupportedError", "TravikError"),
    "ComputeError": ("ComputeError", "TravikError"),
    "MediaError": ("MediaError", "TravikError"),
    "LlamaCppError": ("LlamaCppError", "ProviderError"),
    "CandleLlmError": ("CandleLlmError", "ProviderError"),
    "CandleEmbedError": ("CandleEmbedError", "ProviderError"),
    "MistralRsError": ("MistralRsError", "ProviderError"),
    "WhisperError": ("WhisperError", "ProviderError"),
    "PiperError": ("PiperError", "ProviderError"),
    "DiffusionError": ("DiffusionError", "ProviderError"),
    "FastEmbedError": ("FastEmbedError", "ProviderError"),
    "TractError": ("TractError", "ProviderError"),
    "PipelineError": ("PipelineException", "TravikError"),
    "PersistError": ("PersistException", "TravikError"),
    "PeerError": ("PeerException", "TravikError"),
    "CacheError": ("CacheException", "TravikError"),
    "MemoryError": ("MemoryException", "TravikError"),
    "PromptError": ("PromptException", "TravikError"),
}


def test_version_and_docstring():
    assert travik.__version__ == "0.5.1"
    assert travik.__doc__ == "The top-level Python module for `Travik`."


def test_all_is_ordered_and_unique():
    names = travik.__all__
    assert names[0] == "__version__"
    assert names[-1] == "TractError"
    assert len(names) == len(set(names))
    for name in names:
        assert hasattr(travik, name), name
    # family exception classes sit inside their families, the nineteen others come last
    assert names.index("PipelineError") < names.index("PersistError") < names.index("PeerError")
    assert names[-19:] == [n for n in EXCEPTIONS if n not in
                           {"PipelineError", "PersistError", "PeerError", "CacheError", "MemoryError", "PromptError"}]


UNBUILT_NAMES = pathlib.Path(__file__).with_name("unbuilt_names.txt")


def test_table_names_this_build_skips_are_the_listed_ones():
    table = [name for name, _ in native.module_name_table()]
    built = set(travik.__all__)
    skipped = [name for name in table if name not in built]
    lines = UNBUILT_NAMES.read_text(encoding="utf-8").splitlines()
    listed = [line.strip() for line in lines if line.strip() and not line.startswith("#")]
    assert len(listed) == len(set(listed)), "a name is listed twice"
    stale = [name for name in listed if name not in skipped]
    assert not stale, f"defined by this build or gone from the table: delete {stale} from {UNBUILT_NAMES.name}"
    unknown = [name for name in skipped if name not in listed]
    assert not unknown, f"in the name table but neither defined by this build nor listed as unbuilt: {unknown}"


def test_aliases_export_their_targets():
    aliases = [(name, target) for name, target in native.module_name_table() if target is not None]
    assert aliases == [("MediaSource", "ImageSource")]
    for name, target in aliases:
        if name in travik.__all__:
            assert getattr(travik, name) is getattr(travik, target)


# The family column: one folder name per row; an alias sits with its target, the exceptions with the bridge.
def test_every_name_has_its_family():
    families = native.module_name_families()
    assert set(families) == {name for name, _ in native.module_name_table()}
    assert all(family.replace("_", "").isalpha() and family.islower() for family in families.values())
    assert families["MediaSource"] == families["ImageSource"] == "types"
    assert (families["RetryConfig"], families["Pipeline"], families["TravikError"]) == ("decorators", "pipeline", "bridge")


def test_every_public_attribute_is_exported():
    public = [name for name in vars(travik) if not name.startswith("_")]
    assert [name for name in public if name not in travik.__all__] == []


def test_constants():
    assert travik.FINISH_WORKFLOW_TOOL_NAME == "finish_workflow"
    assert travik.PEER_TOKEN_ENV == "TRAVIK_PEER_TOKEN"
    assert travik.ENVELOPE_VERSION == 1
    pairs = travik.PROVIDER_ENV_VARS
    assert isinstance(pairs, list) and len(pairs) == 15
    assert pairs[0] == ("openai", "OPENAI_API_KEY")
    assert pairs[-1] == ("bedrock", "AWS_ACCESS_KEY_ID")
    assert all(type(p) is tuple for p in pairs)


@pytest.mark.parametrize("attribute", list(EXCEPTIONS))
def test_exception_tree(attribute):
    class_name, base = EXCEPTIONS[attribute]
    cls = getattr(travik, attribute)
    assert cls.__name__ == cls.__qualname__ == class_name
    assert cls.__module__ == "travik"
    assert cls.__doc__ is None
    assert cls.__bases__ == ((Exception,) if base is None else (getattr(travik, base),))
    for builtin in (builtins.TimeoutError, ValueError, RuntimeError, builtins.MemoryError):
        assert not issubclass(cls, builtin)
    with pytest.raises(travik.TravikError):
        raise cls("any", "arguments", 3)


def test_star_import_shadows_builtins():
    namespace = {}
    exec("from travik import *", namespace)
    assert namespace["TimeoutError"] is travik.TimeoutError
    assert namespace["MemoryError"] is travik.MemoryError


def test_second_import_reuses_classes(travik_imported_again):
    first, second = travik, travik_imported_again
    assert second is not first
    assert second.TravikError is first.TravikError
    assert second.__all__ == first.__all__
    assert second.PROVIDER_ENV_VARS is not first.PROVIDER_ENV_VARS


MAPPING = [
    # kind, message, class attribute, expected text
    ("auth", "bad key", "AuthError", "bad key"),
    ("rate_limit", "1500", "RateLimitError", "rate limited: retry after 1500ms"),
    ("rate_limit", "", "RateLimitError", "rate limited"),
    ("timeout", "30", "TimeoutError", "timed out after 30ms"),
    ("validation", "empty", "ValidationError", "invalid input: empty"),
    ("content_policy", "blocked", "ContentPolicyError", "blocked"),
    ("unsupported", "audio", "UnsupportedError", "audio"),
    ("serialization", "eof", "TravikError", "serialization error: eof"),
    ("request", "refused", "TravikError", "request failed: refused"),
    # the whole text reaches Python: an embedded NUL does not cut it, bytes that are not UTF-8 become U+FFFD
    ("auth", "bad\x00key", "AuthError", "bad\x00key"),
    ("request", "a\x00b", "TravikError", "request failed: a\x00b"),
    ("request_latin1", "caf\xe9", "TravikError", "request failed: caf\ufffd"),
    ("no_content", "", "TravikError", "completion error: model returned no content"),
    ("job_cancelled", "", "ComputeError", "compute error: job cancelled"),
    ("media_too_large", "", "MediaError", "media error: media too large: 10 bytes (max 5)"),
    ("tool", "unknown tool: x", "TravikError", "tool error: unknown tool: x"),
]


@pytest.mark.parametrize("kind,message,attribute,text", MAPPING)
def test_travik_error_mapping(kind, message, attribute, text):
    with pytest.raises(travik.TravikError) as info:
        native.raise_travik_error(kind, message)
    assert type(info.value) is getattr(travik, attribute)
    assert str(info.value) == text
    assert not hasattr(info.value, "provider")


def test_provider_error_attributes():
    with pytest.raises(travik.ProviderError) as info:
        native.raise_travik_error("provider", "overloaded")
    e = info.value
    assert str(e) == "acme error: overloaded"
    assert e.provider == "acme"
    assert (e.status, e.endpoint, e.request_id, e.detail, e.raw_body, e.retry_after_ms) == (None,) * 6

    with pytest.raises(travik.ProviderError) as info:
        native.raise_travik_error("provider_status", "teapot")
    assert info.value.status == 418

    with pytest.raises(travik.ProviderError) as info:
        native.raise_travik_error("provider_http", "upstream down")
    e = info.value
    assert str(e) == "openai HTTP 503 at https://api.example/v1/chat/completions: upstream down"
    assert (e.provider, e.status, e.request_id, e.detail, e.raw_body, e.retry_after_ms) == (
        "openai", 503, None, None, "upstream down", 2000)


@pytest.mark.parametrize("kind,message,builtin,text", [
    ("provider", "boom", RuntimeError, "LLM error: acme error: boom"),
    ("auth", "bad key", ValueError, "authentication failed: bad key"),
    ("validation", "empty", ValueError, "invalid input: empty"),
    ("timeout", "30", builtins.TimeoutError, "timed out after 30ms"),
    ("request", "refused", RuntimeError, "LLM error: request failed: refused"),
    ("auth", "a\x00b", ValueError, "authentication failed: a\x00b"),
    ("rate_limit", "", RuntimeError, "LLM error: rate limited"),
    ("no_content", "", RuntimeError, "LLM error: completion error: model returned no content"),
])
def test_binding_road_is_not_a_travik_error(kind, message, builtin, text):
    with pytest.raises(Exception) as info:
        native.raise_via_binding_error(kind, message)
    assert type(info.value) is builtin
    assert not isinstance(info.value, travik.TravikError)
    assert str(info.value) == text


@pytest.mark.parametrize("kind,builtin,message,display,debug", [
    ("workflow", RuntimeError, "Workflow error: x", "Workflow error: x", 'Workflow("x")'),
    ("llm", RuntimeError, "LLM error: x", "LLM error: x", 'Llm("x")'),
    ("timeout", builtins.TimeoutError, "x", "Timeout: x", 'Timeout("x")'),
    ("invalid_argument", ValueError, "x", "Invalid argument: x", 'InvalidArgument("x")'),
    ("event", RuntimeError, "Event error: x", "Event error: x", 'Event("x")'),
    ("serialization", RuntimeError, "Serialization error: x", "Serialization error: x", 'Serialization("x")'),
])
def test_binding_errors(kind, builtin, message, display, debug):
    with pytest.raises(Exception) as info:
        native.raise_binding_error(kind, "x")
    assert type(info.value) is builtin and str(info.value) == message
    assert native.binding_error_texts(kind, "x") == (display, debug)


def test_format_provider_http_tail():
    body = "x" * 300
    assert travik.format_provider_http_tail(body) == "x" * 200
    assert travik.format_provider_http_tail(body, detail="") == ""
    assert travik.format_provider_http_tail("short", request_id="r1") == "short (request-id=r1)"
    assert travik.format_provider_http_tail("é" * 250) == "é" * 200
    assert travik.format_provider_http_tail.__text_signature__ == "(raw_body, *, detail=None, request_id=None)"
    for bad in (1, None, b"x"):
        with pytest.raises(TypeError, match="^argument 'raw_body': "):
            travik.format_provider_http_tail(bad)
    with pytest.raises(TypeError, match="request_id"):
        travik.format_provider_http_tail("x", request_id=5)
    with pytest.raises(TypeError):
        travik.format_provider_http_tail("x", "positional detail")


def test_registered_step_ids_starts_empty():
    assert travik.registered_step_ids() == []
    assert travik.registered_step_ids.__text_signature__ == "()"


def _classes():
    for name in travik.__all__:
        value = getattr(travik, name)
        if isinstance(value, type) and not issubclass(value, BaseException):
            yield value


@pytest.mark.parametrize("cls", list(_classes()), ids=lambda cls: cls.__name__)
def test_classes_read_builtins_and_their_methods_travik(cls):
    # The class is reached only as an attribute of the module; its methods still name the module they come from.
    assert cls.__module__ == ("travik" if cls.__name__ == "HttpClientHandle" else "builtins")
    for name, member in vars(cls).items():
        # Slot wrappers and __new__ carry no module; every method defined by the module does.
        if callable(member) and not isinstance(member, type) and getattr(member, "__module__", None) is not None:
            assert member.__module__ == "travik", f"{cls.__name__}.{name}"
