"""Texts the binding layer gives in every family: a text argument of another type, and deleting a read/write
attribute."""
import inspect

import pytest

import travik
from travik import (AzureOptions, ChatMessage, CompletionOptions, HttpPeerClient, ImageSource, LangfuseConfig,
                    ModelCache, OtlpConfig, PromptRegistry, PromptTemplate, ProviderOptions, RetryConfig,
                    SpeechRequest, SubWorkflowRequest, ToolDef, step)

NOT_STR = {5: "'int' object is not an instance of 'str'", None: "'None' is not an instance of 'str'"}


def assign(obj, attribute):
    return lambda value: setattr(obj, attribute, value)


# (a call taking the value, the argument the error names, whether None is refused too)
TEXT_ARGUMENTS = [
    (travik.estimate_tokens, "text", True),
    (ChatMessage.user, "content", True),
    (lambda v: ChatMessage(role=v, content="c"), "role", True),
    (ImageSource.url, "url", True),
    (lambda v: ToolDef(name=v, description="d", parameters={}, handler=None), "name", True),
    (PromptTemplate, "template", True),
    (lambda v: PromptTemplate("t", name=v), "name", False),
    (lambda v: PromptRegistry().get(v), "name", True),
    (lambda v: LangfuseConfig(v, "sk"), "public_key", True),
    (lambda v: OtlpConfig(endpoint=v, service_name="s"), "endpoint", True),
    (lambda v: HttpPeerClient.new_http(v, "node"), "base_url", True),
    (SubWorkflowRequest, "workflow_name", True),
    (lambda v: AzureOptions(v, "deployment"), "resource_name", True),
    (lambda v: ProviderOptions(api_key=v), "api_key", False),
    (lambda v: CompletionOptions(model=v), "model", False),
    (lambda v: SpeechRequest(text=v), "text", True),
    (lambda v: step(accepts=[v]), "accepts", True),
    (lambda v: travik.load_server_tls(v, "key.pem", "ca.pem"), "cert_pem_path", True),
    (assign(OtlpConfig(endpoint="e", service_name="s"), "endpoint"), "endpoint", True),
    (assign(ProviderOptions(), "model"), "value", False),
]


@pytest.mark.parametrize("value", [5, None])
@pytest.mark.parametrize("call, argument, refuses_none", TEXT_ARGUMENTS)
def test_a_text_argument_of_another_type(call, argument, refuses_none, value):
    if value is None and not refuses_none:
        pytest.skip("None is a valid value here")
    with pytest.raises(TypeError) as raised:
        call(value)
    assert str(raised.value) == f"argument '{argument}': {NOT_STR[value]}"


def test_a_path_that_is_bytes_is_not_a_text():
    with pytest.raises(TypeError) as raised:
        ModelCache.with_dir(b"/tmp/models")
    assert str(raised.value) == "argument 'path': 'bytes' object is not an instance of 'str'"


def read_write_properties():
    for name in travik.__all__:
        cls = getattr(travik, name)
        if not inspect.isclass(cls):
            continue
        for attribute, value in vars(cls).items():
            if isinstance(value, property) and value.fset is not None:
                yield f"{name}.{attribute}", value


def test_every_read_write_attribute_refuses_deletion():
    found = dict(read_write_properties())
    assert {"CompletionOptions.model", "LangfuseConfig.host", "RetryConfig.max_retries"} <= set(found)
    for name, prop in found.items():
        with pytest.raises(AttributeError) as raised:
            prop.__delete__(object())
        assert str(raised.value) == "property has no deleter", name


@pytest.mark.parametrize("make, attribute", [
    (lambda: CompletionOptions(model="m"), "model"),
    (lambda: ProviderOptions(api_key="k"), "api_key"),
    (lambda: RetryConfig(), "max_retries"),
    (lambda: OtlpConfig(endpoint="e", service_name="s"), "endpoint"),
    (lambda: step(lambda ctx, ev: None), "accepts"),
    (lambda: travik.Event("E"), "event_type"),
])
def test_deleting_an_attribute_keeps_its_value(make, attribute):
    obj = make()
    before = getattr(obj, attribute)
    with pytest.raises(AttributeError) as raised:
        delattr(obj, attribute)
    assert str(raised.value) == "property has no deleter"
    assert getattr(obj, attribute) == before


# A setter's conversion error names its value as the class always has: `value`, `v`, or the attribute itself.
@pytest.mark.parametrize("make, attribute, message", [
    (lambda: ProviderOptions(), "model", "argument 'value': 'int' object is not an instance of 'str'"),
    (lambda: travik.AzureOptions("r", "d"), "resource_name", "argument 'value': 'int' object is not an instance of 'str'"),
    (lambda: travik.FalOptions(), "enterprise", "argument 'value': 'int' object cannot be converted to 'PyBool'"),
    (lambda: RetryConfig(), "jitter", "argument 'v': 'int' object cannot be converted to 'PyBool'"),
    (lambda: travik.CacheConfig(), "strategy", "argument 'v': 'int' object is not an instance of 'CacheStrategy'"),
    (lambda: CompletionOptions(), "model", "argument 'model': 'int' object is not an instance of 'str'"),
    (lambda: OtlpConfig(endpoint="e", service_name="s"), "endpoint",
     "argument 'endpoint': 'int' object is not an instance of 'str'"),
    (lambda: travik.CompletionProviderDefaults(), "system_prompt",
     "argument 'value': 'int' object is not an instance of 'str'"),
    (lambda: travik.CompletionProviderDefaults(), "base",
     "argument 'value': 'int' object is not an instance of 'BaseProviderDefaults'"),
    (lambda: travik.DiffusionOptions(), "cache_dir", "argument 'value': 'int' object is not an instance of 'str'"),
    (lambda: travik.DiffusionOptions(), "scheduler",
     "argument 'value': 'int' object is not an instance of 'DiffusionScheduler'"),
    (lambda: travik.WhisperOptions(), "diarize", "argument 'value': 'int' object cannot be converted to 'PyBool'"),
    (lambda: travik.TractOptions(), "show_download_progress",
     "argument 'value': 'int' object cannot be converted to 'PyBool'"),
    (lambda: travik.LlamaCppOptions(cache_dir="/c"), "cache_dir",
     "argument 'value': 'int' object is not an instance of 'str'"),
    (lambda: travik.CandleLlmOptions(revision="main"), "revision",
     "argument 'value': 'int' object is not an instance of 'str'"),
    (lambda: travik.MistralRsOptions("m"), "model_id", "argument 'value': 'int' object is not an instance of 'str'"),
    (lambda: travik.PiperOptions(cache_dir="/v"), "cache_dir",
     "argument 'value': 'int' object is not an instance of 'str'"),
])
def test_a_setter_error_names_the_value_and_keeps_the_field(make, attribute, message):
    obj = make()
    before = repr(getattr(obj, attribute))
    with pytest.raises(TypeError) as raised:
        setattr(obj, attribute, 7)
    assert str(raised.value) == message
    assert repr(getattr(obj, attribute)) == before


class NoJsonForm:
    pass


WORKFLOW = travik.Workflow("w", [])


# Several bad arguments at once: a JSON value, and a timeout's range, are judged only after every other argument,
# so the error names another one.
@pytest.mark.parametrize("make, error, message", [
    (lambda: travik.CompletionRequest(messages=[], response_format=NoJsonForm(), model=1), "TypeError",
     "argument 'model': 'int' object is not an instance of 'str'"),
    (lambda: ToolDef(name="n", description="d", parameters=NoJsonForm(), handler=None, is_exit="x"), "TypeError",
     "argument 'is_exit': 'str' object cannot be converted to 'PyBool'"),
    (lambda: travik.ComputeRequest(model="m", input=NoJsonForm(), webhook=1), "TypeError",
     "argument 'webhook': 'int' object is not an instance of 'str'"),
    (lambda: travik.ToolOutput(NoJsonForm(), llm_override=1), "TypeError",
     "argument 'llm_override': 'int' object is not an instance of 'LlmPayload'"),
    (lambda: travik.SubWorkflowStep("s", [], [], WORKFLOW, timeout=-1.0, retry_config=1), "TypeError",
     "argument 'retry_config': 'int' object is not an instance of 'RetryConfig'"),
    (lambda: travik.SubWorkflowStep("s", [], [], WORKFLOW, timeout="x", retry_config=1), "TypeError",
     "argument 'timeout': must be real number, not str"),
    (lambda: travik.WorkflowCheckpoint("w", run_id="bad", pending_events=1), "TypeError",
     "argument 'pending_events': 'int' object cannot be converted to 'PySequence'"),
    (lambda: travik.WorkflowCheckpoint("w", state=[1], pending_events="x"), "TypeError",
     "argument 'pending_events': Can't extract `str` to `Vec`"),
    (lambda: travik.WorkflowCheckpoint("w", timestamp="bad", state=[1]), "ValueError",
     "invalid timestamp (expected RFC-3339): input contains invalid characters"),
    (lambda: travik.SubWorkflowStep("s", [], [], WORKFLOW, timeout=-1.0), "PanicException",
     "cannot convert float seconds to Duration: value is negative"),
])
def test_a_value_judged_last_leaves_the_error_to_the_others(make, error, message):
    with pytest.raises(BaseException) as raised:  # the panic is no Exception
        make()
    assert (type(raised.value).__name__, str(raised.value)) == (error, message)


NOT_REGISTRY = "'int' object is not an instance of 'PromptRegistry'"


NO_LOOP = ("no running event loop: this call must be awaited inside a running event loop, in an `async def` "
           "function (for example one run by asyncio.run(main()))")


# A foreign receiver and a bad argument (or no running loop) together: some methods convert their arguments, or
# look up the caller's loop, before they check the receiver; others check the receiver first.
@pytest.mark.parametrize("call, message", [
    (lambda: PromptRegistry.get(1, 2), "argument 'name': 'int' object is not an instance of 'str'"),
    (lambda: travik.PipelineState.get(1, 2), "argument 'key': 'int' object is not an instance of 'str'"),
    (lambda: travik.PipelineState.stage_result(1, 2), "argument 'name': 'int' object is not an instance of 'str'"),
    (lambda: PromptRegistry.register(1, 2, 3), NOT_REGISTRY),
    (lambda: PromptRegistry.render(1, 2), NOT_REGISTRY),
    (lambda: PromptRegistry.to_file(1, 2), NOT_REGISTRY),
    (lambda: PromptTemplate.render(1, name=2), "'int' object is not an instance of 'PromptTemplate'"),
    (lambda: travik.Context.set(1, 2, 3), "argument 'key': 'int' object is not an instance of 'str'"),
    (lambda: travik.Context.send_event(1, 2), "argument 'event': 'int' object is not an instance of 'Event'"),
    (lambda: travik.StateNamespace.__getitem__(1, 2), "argument 'key': 'int' object is not an instance of 'str'"),
    (lambda: travik.SessionNamespace.has(1, 2), "argument 'key': 'int' object is not an instance of 'str'"),
    (lambda: travik.SessionNamespace.get(1, 2), "'int' object is not an instance of 'SessionNamespace'"),
    (lambda: travik.SessionNamespace.remove(1, 2), "'int' object is not an instance of 'SessionNamespace'"),
    (lambda: travik.PipelineHandler.result(1), NO_LOOP),
    (lambda: travik.PipelineHandler.abort(1), NO_LOOP),
    (lambda: travik.PipelineHandler.stream_events(1), "'int' object is not an instance of 'PipelineHandler'"),
])
def test_a_bad_receiver_and_argument_report_the_one_checked_first(call, message):
    with pytest.raises((TypeError, RuntimeError)) as raised:
        call()
    assert str(raised.value) == message
