"""Native objects that hold Python hooks and values take part in cycle collection: an object whose held hook
reaches back to it is freed once nothing outside the cycle refers to it."""
import gc
import weakref

import pytest

import travik
from travik import (BaseProvider, BaseProviderDefaults, CallbackFieldStore, CompletionModel, CompletionOptions,
                    CompletionProviderDefaults, EmbeddingProviderDefaults, ProviderOptions, ToolDef, step)

ROLE_CLASSES = ["AudioSpeechProviderDefaults", "AudioMusicProviderDefaults", "VoiceCloningProviderDefaults",
                "ImageGenerationProviderDefaults", "ImageUpscaleProviderDefaults", "VideoProviderDefaults",
                "TranscriptionProviderDefaults", "ThreeDProviderDefaults", "BackgroundRemovalProviderDefaults"]


class Holder:
    pass


class HeldModel(CompletionModel):
    pass


class SubclassedBag(BaseProviderDefaults):
    pass


def model():
    return CompletionModel.openai(options=ProviderOptions(api_key="sk-test", base_url="http://127.0.0.1:9/v1"))


def base_with(hook):
    return BaseProviderDefaults(before_request=hook)


def tool_with(handler):
    return ToolDef(name="t", description="d", parameters={"type": "object", "properties": {}}, handler=handler)


def set_after(make, attribute):
    def build(hook):
        held = make()
        setattr(held, attribute, hook)
        return held
    return build


def hook_reaching(holder):
    # Its own scope: deleting the test's variable must not empty the cell the hook reads.
    return lambda *args: holder


def inner_reaching(holder):
    inner = HeldModel()
    inner.back = holder
    return BaseProvider(inner)


# Each builds, from a hook closing over the holder, an object that keeps the hook; the holder then keeps the object.
CYCLES = {
    "BaseProviderDefaults": lambda hook: base_with(hook),
    "BaseProviderDefaults.before_request set": set_after(BaseProviderDefaults, "before_request"),
    "BaseProviderDefaults subclass": lambda hook: SubclassedBag(before_request=hook),
    "CompletionProviderDefaults.before_completion": lambda hook: CompletionProviderDefaults(before_completion=hook),
    "CompletionProviderDefaults.response_format": lambda hook: CompletionProviderDefaults(response_format=hook),
    "CompletionProviderDefaults.base": lambda hook: CompletionProviderDefaults(base=base_with(hook)),
    "CompletionProviderDefaults.before_completion set": set_after(CompletionProviderDefaults, "before_completion"),
    "EmbeddingProviderDefaults.base": lambda hook: EmbeddingProviderDefaults(base=base_with(hook)),
    **{f"{name}.before": (lambda cls: lambda hook: cls(before=hook))(getattr(travik, name)) for name in ROLE_CLASSES},
    **{f"{name}.base": (lambda cls: lambda hook: cls(base=base_with(hook)))(getattr(travik, name))
       for name in ROLE_CLASSES},
    "CompletionOptions.response_format": lambda hook: CompletionOptions(response_format={"hook": hook}),
    "CompletionOptions.tools": lambda hook: CompletionOptions(tools=[tool_with(hook)]),
    "CompletionOptions.response_format set": set_after(CompletionOptions, "response_format"),
    "BaseProvider defaults": lambda hook: BaseProvider(model(), CompletionProviderDefaults(before_completion=hook)),
    "BaseProvider.with_before_request": lambda hook: BaseProvider(model()).with_before_request(hook),
    "CallbackFieldStore": lambda hook: CallbackFieldStore(hook, hook),
    "step": lambda hook: step(hook),
}


@pytest.mark.parametrize("build", CYCLES.values(), ids=CYCLES.keys())
def test_an_object_whose_hook_reaches_back_to_it_is_collected(build):
    holder = Holder()
    holder.it = build(hook_reaching(holder))
    watch = weakref.ref(holder)
    del holder
    gc.collect()
    assert watch() is None


def test_a_provider_whose_inner_model_reaches_back_to_it_is_collected():
    holder = Holder()
    holder.it = inner_reaching(holder)
    watch = weakref.ref(holder)
    del holder
    gc.collect()
    assert watch() is None

