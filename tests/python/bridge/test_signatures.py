"""Module functions and methods are interpreter builtins with text signatures, and calls behave as before."""
import inspect
import types

import pytest

import travik
from travik import ChatMessage, ChatWindow, EstimateCounter, ModelPricing, TokenCounter, TokenUsage

FUNCTIONS = [name for name in travik.__all__
             if callable(getattr(travik, name)) and not isinstance(getattr(travik, name), type)]
CLASSES = sorted({getattr(travik, name) for name in travik.__all__ if isinstance(getattr(travik, name), type)},
                 key=lambda cls: cls.__name__)
METHODS = [(cls, name) for cls in CLASSES for name, raw in vars(cls).items()
           if not name.startswith("_") and not isinstance(raw, property) and callable(getattr(cls, name))]


def test_every_function_and_method_is_covered():
    assert len(FUNCTIONS) >= 19 and len(METHODS) >= 70
    assert "lookup_pricing" in FUNCTIONS and (ChatWindow, "add") in METHODS and (ChatMessage, "user") in METHODS


@pytest.mark.parametrize("name", FUNCTIONS)
def test_module_function_shape(name):
    function = getattr(travik, name)
    assert type(function) is types.BuiltinFunctionType
    assert (function.__name__, function.__qualname__, function.__module__) == (name, name, "travik")
    assert function.__self__ is travik
    assert function.__text_signature__.startswith("(")
    inspect.signature(function)
    assert not (function.__doc__ or "").startswith(name + "(")


@pytest.mark.parametrize("cls, name", METHODS, ids=lambda v: v.__name__ if isinstance(v, type) else v)
def test_method_shape(cls, name):
    raw = vars(cls)[name]
    method = getattr(cls, name)
    assert type(method) is types.BuiltinFunctionType
    assert (method.__name__, method.__qualname__, method.__module__) == (name, f"{cls.__name__}.{name}", "travik")
    assert method.__self__ is None
    signature = inspect.signature(method)
    assert not (method.__doc__ or "").startswith(name + "(")
    if isinstance(raw, staticmethod):
        assert not method.__text_signature__.startswith("($")
    else:
        # an instance method: the receiver is marked, positional-only unbound and dropped once bound
        assert method.__text_signature__.startswith("($self")
        first = next(iter(signature.parameters.values()))
        assert (first.name, first.kind) == ("self", inspect.Parameter.POSITIONAL_ONLY)
        assert raw.__doc__ == method.__doc__ and raw.__text_signature__ == method.__text_signature__


SIGNATURES = [
    (travik.format_provider_http_tail, "(raw_body, *, detail=None, request_id=None)"),
    (travik.registered_step_ids, "()"),
    (travik.estimate_tokens, "(text, context_size=128000)"),
    (ChatMessage.user, "(content)"),
    (ChatMessage.user_image_url, "(*, text, url, media_type=None)"),
    (ChatWindow.add, "(self, /, message)"),
    (ChatWindow(10).add, "(message)"),
    (EstimateCounter().context_size, "()"),
    (ModelPricing, "(*, input_per_million=None, output_per_million=None, per_image=None, per_second=None)"),
    (ChatWindow, "(max_tokens)"),
    (ChatMessage, "(role='user', content=None, parts=None)"),
    (TokenCounter, "()"),
]


@pytest.mark.parametrize("callable_, text", SIGNATURES, ids=lambda v: v if isinstance(v, str) else None)
def test_inspect_signature(callable_, text):
    assert str(inspect.signature(callable_)) == text


def test_docs_are_the_text_alone():
    assert travik.registered_step_ids.__doc__ == (
        "Return every step ID currently registered in the process-global\nregistry.")
    assert ChatMessage.system.__doc__ == "Create a system message."
    assert ChatWindow.clear.__doc__ == "Remove all messages from the window."
    assert EstimateCounter.count_tokens.__doc__ is None  # bound without a text
    assert ChatWindow.__init__.__text_signature__ == "($self, max_tokens)"


@pytest.mark.parametrize("cls", [cls for cls in CLASSES if cls.__text_signature__ is not None and
                                 "__init__" in vars(cls)], ids=lambda cls: cls.__name__)
def test_class_signature_is_its_constructors(cls):
    constructor = list(inspect.signature(cls.__init__).parameters.values())
    assert constructor[0].name == "self"
    assert list(inspect.signature(cls).parameters.values()) == constructor[1:]


def test_static_and_instance_methods_bind_as_before():
    assert isinstance(vars(ChatMessage)["user"], staticmethod)
    message = ChatMessage.user("hi")
    assert message.user("x").content == "x"  # static through an instance too
    assert ChatMessage.user(content="kw").content == "kw"
    window = ChatWindow(100)
    bound = window.add
    assert isinstance(bound, types.MethodType) and bound.__self__ is window
    bound(message=message)
    ChatWindow.add(window, message)
    assert len(window) == 2 and window.token_count() == ChatWindow.token_count(window) == 13
    total = TokenUsage(prompt_tokens=1).add(TokenUsage(completion_tokens=2))
    assert (total.prompt_tokens, total.completion_tokens) == (1, 2)

    class Counter(TokenCounter):
        def __init__(self):
            super().__init__()

        def count_tokens(self, text):
            return super().count_tokens(text)

    with pytest.raises(NotImplementedError, match="^subclass must override count_tokens\\(\\)$"):
        Counter().count_tokens("x")


def incompatible(function, supported, invoked):
    return (f"{function}(): incompatible function arguments. The following argument types are supported:\n"
            f"    1. {supported}\n\nInvoked with types: {invoked}")


ERRORS = [
    # arguments that do not bind get the interpreter's own parser texts
    (lambda: travik.lookup_pricing(), "lookup_pricing() missing 1 required positional argument: 'model_id'"),
    (lambda: travik.lookup_pricing(model="x"), "lookup_pricing() got an unexpected keyword argument 'model'"),
    (lambda: travik.format_provider_http_tail("x", "detail"),
     "format_provider_http_tail() takes 1 positional arguments but 2 were given"),
    (lambda: travik.format_provider_http_tail(raw_body=3), "argument 'raw_body': 'int' object is not an instance of 'str'"),
    (lambda: ChatMessage.user("a", extra=1), "ChatMessage.user() got an unexpected keyword argument 'extra'"),
    (lambda: ChatMessage.user("a", content="b"), "ChatMessage.user() got multiple values for argument 'content'"),
    (lambda: TokenUsage.zero(1), "TokenUsage.zero() takes 0 positional arguments but 1 was given"),
    (lambda: ChatWindow(10).add(), "ChatWindow.add() missing 1 required positional argument: 'message'"),
    (lambda: ChatWindow(10).add(message=3), "argument 'message': 'int' object is not an instance of 'ChatMessage'"),
    (lambda: ChatWindow(), "ChatWindow.__new__() missing 1 required positional argument: 'max_tokens'"),
    # an unbound method called without its receiver keeps the binding's own text
    (lambda: ChatWindow.token_count(), incompatible("token_count", "token_count(self)", "")),
    # the receiver is checked by the binding, with its own text
    (lambda: ChatWindow.token_count(object()), "'object' object is not an instance of 'ChatWindow'"),
    (lambda: EstimateCounter.count_tokens(3, "x"), "'int' object is not an instance of 'EstimateCounter'"),
]


def test_errors_come_from_the_bound_function():
    for index, (call, text) in enumerate(ERRORS):
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == text, index


def test_second_import_reuses_the_builtins(travik_imported_again):
    first, second = travik, travik_imported_again
    assert second is not first
    assert second.lookup_pricing is first.lookup_pricing
    assert vars(second.ChatWindow)["add"] is vars(first.ChatWindow)["add"]
    assert second.lookup_pricing.__text_signature__ == "(model_id)"
    assert type(second.ChatMessage.user("x")) is first.ChatMessage


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda: travik.step(1, 2), "step() takes from 0 to 1 positional arguments but 2 were given"),
        (lambda: travik.RetryConfig(1), "RetryConfig.__new__() takes 0 positional arguments but 1 was given"),
        (lambda: travik.Workflow(), "Workflow.__new__() missing 2 required positional arguments: 'name' and 'steps'"),
        (lambda: travik.SubWorkflowStep(),
         "SubWorkflowStep.__new__() missing 4 required positional arguments: 'name', 'accepts', 'emits', and 'workflow'"),
        (lambda: travik.WorkflowBuilder("w", name="x"), "WorkflowBuilder.__new__() got multiple values for argument 'name'"),
        (lambda: travik.Workflow("w", []).run(1), "Workflow.run() takes 0 positional arguments but 1 was given"),
    ],
)
def test_calls_that_do_not_bind_get_the_parser_texts(call, text):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == text
