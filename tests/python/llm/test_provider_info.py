"""Provider descriptions: ProviderId, the capability flags, ProviderConfig, the ProviderInfo base class, ModelInfo's
properties and the identity of Transcription subclasses."""
import sys

import pytest

from travik import (ModelCapabilities, ModelInfo, ModelPricing, ProviderCapabilities, ProviderConfig, ProviderId,
                    ProviderInfo, Transcription)

MEMBERS = [("OpenAi", "openai"), ("OpenAiCompat", "openai_compat"), ("Azure", "azure"), ("Anthropic", "anthropic"),
           ("Gemini", "gemini"), ("Responses", "responses"), ("Fal", "fal")]


def test_provider_id_members_are_shared_and_named_by_wire_name():
    for value, (attribute, wire) in enumerate(MEMBERS):
        member = getattr(ProviderId, attribute)
        assert member is getattr(ProviderId, attribute)
        assert ProviderId.from_str(wire) is member
        assert int(member) == value and member == value and member.name_str == wire
        assert repr(member) == str(member) == f"ProviderId.{wire}"
    assert ProviderId.OpenAiCompat == True  # noqa: E712 - booleans are integers
    assert ProviderId.Fal != 6.0 and ProviderId.Fal != "fal" and ProviderId.Fal != 2**70
    assert ProviderId.Azure != ProviderId.Fal
    assert ProviderId.__doc__ == ("Identifies the underlying provider for `LlmPayload.provider_raw(...)`\n"
                                  "targeting and other provider-specific routing decisions.")


# From 3.14 the interpreter wraps a key's hashing TypeError in a text of its own that quotes the type's text.
UNHASHABLE = "unhashable type: 'ProviderId'"
DICT_KEY_UNHASHABLE = (UNHASHABLE if sys.version_info < (3, 14)
                       else f"cannot use 'ProviderId' as a dict key ({UNHASHABLE})")


@pytest.mark.parametrize("call, error, text", [
    (lambda: ProviderId.from_str("OpenAI"), ValueError, "unknown provider id: 'OpenAI'"),
    (lambda: ProviderId.from_str(" openai"), ValueError, "unknown provider id: ' openai'"),
    (lambda: ProviderId.from_str(1), TypeError, "argument 'value': 'int' object is not an instance of 'str'"),
    (lambda: ProviderId(), TypeError, "No constructor defined for ProviderId"),
    (lambda: hash(ProviderId.Fal), TypeError, UNHASHABLE),
    (lambda: {ProviderId.Fal: 1}, TypeError, DICT_KEY_UNHASHABLE),
    (lambda: ProviderId.Fal < ProviderId.Azure, TypeError, None),
])
def test_provider_id_refusals(call, error, text):
    with pytest.raises(error) as raised:
        call()
    if text is not None:
        assert str(raised.value) == text


def test_provider_id_is_closed():
    with pytest.raises(TypeError):
        type("Mine", (ProviderId,), {})
    with pytest.raises(AttributeError):
        ProviderId.Fal.name_str = "x"


def test_capability_flags_and_reprs():
    provider = ProviderCapabilities(streaming=True, model_listing=True)
    assert (provider.streaming, provider.tool_calling, provider.structured_output, provider.vision,
            provider.model_listing, provider.embeddings) == (True, False, False, False, True, False)
    assert repr(provider) == "ProviderCapabilities(streaming=true, tool_calling=false, vision=false, embeddings=false)"
    flags = ["chat", "streaming", "tool_use", "structured_output", "vision", "image_generation", "embeddings",
             "video_generation", "text_to_speech", "speech_to_text", "audio_generation", "three_d_generation"]
    for flag in flags:
        model = ModelCapabilities(**{flag: True})
        assert [getattr(model, name) for name in flags] == [name == flag for name in flags]
    assert repr(ModelCapabilities(tool_use=True, embeddings=True)) == (
        "ModelCapabilities(chat=false, streaming=false, tool_use=true, vision=false)")
    assert ProviderCapabilities() != ProviderCapabilities(), "equality is identity"


@pytest.mark.parametrize("call, error, text", [
    (lambda: ProviderCapabilities(streaming=1), TypeError,
     "argument 'streaming': 'int' object cannot be converted to 'PyBool'"),
    (lambda: ProviderCapabilities(None), TypeError, None),
    (lambda: ModelCapabilities(three_d_generation=None), TypeError,
     "argument 'three_d_generation': 'NoneType' object cannot be converted to 'PyBool'"),
    (lambda: ProviderConfig(name=1), TypeError, "argument 'name': 'int' object is not an instance of 'str'"),
    (lambda: ProviderConfig(context_length=-1), OverflowError, None),
    (lambda: ProviderConfig(vram_estimate_bytes=2**64), OverflowError, None),
    (lambda: ProviderConfig(pricing={"per_image": 1.0}), TypeError,
     "argument 'pricing': 'dict' object is not an instance of 'ModelPricing'"),
    (lambda: ProviderConfig(capabilities=ProviderCapabilities()), TypeError,
     "argument 'capabilities': 'ProviderCapabilities' object is not an instance of 'ModelCapabilities'"),
    (lambda: ProviderConfig("x"), TypeError, None),
])
def test_constructor_refusals(call, error, text):
    with pytest.raises(error) as raised:
        call()
    if text is not None:
        assert str(raised.value) == text


def test_provider_config_copies_and_repr():
    pricing = ModelPricing(input_per_million=1.5, per_image=0.25)
    capabilities = ModelCapabilities(vision=True)
    config = ProviderConfig(name='my "x"', model_id="m", context_length=2**64 - 1, pricing=pricing,
                            capabilities=capabilities)
    assert repr(config) == 'ProviderConfig(name=Some("my \\"x\\""), provider_id=None, model_id=Some("m"))'
    assert (config.provider_id, config.base_url, config.max_output_tokens, config.vram_estimate_bytes) == (
        None, None, None, None)
    assert config.context_length == 2**64 - 1
    read = config.pricing
    assert read is not pricing and read is not config.pricing
    assert (read.input_per_million, read.output_per_million, read.per_image, read.per_second) == (1.5, None, 0.25, None)
    first, second = config.capabilities, config.capabilities
    assert first is not second and first != second and first is not capabilities
    assert first.vision and not first.chat
    assert ProviderConfig().pricing is None and ProviderConfig().capabilities is None
    for target, name in ((config, "name"), (first, "vision"), (ProviderCapabilities(), "streaming")):
        with pytest.raises(AttributeError):
            setattr(target, name, None)
        with pytest.raises(AttributeError):
            target.extra = 1


def test_provider_info_base():
    info = ProviderInfo()
    for method in ("provider_name", "base_url", "capabilities"):
        with pytest.raises(NotImplementedError, match=rf"^subclass must override {method}\(\)$"):
            getattr(info, method)()

    class WithInit(ProviderInfo):
        def __init__(self, name):
            self.name = name

    with pytest.raises(TypeError, match="takes no arguments"):
        WithInit("x")

    class WithNew(WithInit):
        def __new__(cls, name):
            return super().__new__(cls)

        def provider_name(self):
            return self.name

    assert WithNew("mine").provider_name() == "mine"


def test_model_info_properties():
    info = ModelInfo(id="m", provider="p", pricing=ModelPricing(per_second=0.5), capabilities={"chat": True})
    assert (info.id, info.provider, info.name, info.context_length) == ("m", "p", None, None)
    assert info.pricing.per_second == 0.5 and info.pricing is not info.pricing
    assert not hasattr(info, "capabilities")


def test_transcription_identity():
    base = Transcription()
    assert base.provider_id == "" and repr(base) == "Transcription(provider_id='')"

    class MySpeech(Transcription):
        def __init__(self):
            super().__init__(provider_id="my-stt", pricing=ModelPricing(per_second=0.01), vram_estimate_bytes=5)

        async def transcribe(self, request):
            return request

    mine = MySpeech()
    assert mine.provider_id == "my-stt" and repr(mine) == "Transcription(provider_id='my-stt')"

    class Silent(Transcription):
        def __init__(self, anything):
            self.anything = anything

    assert Silent(3).provider_id == ""
    base.__init__(provider_id="a")
    base.__init__(base_url="u")
    assert base.provider_id == "", "a second __init__ replaces the whole identity"


@pytest.mark.parametrize("call, error, text", [
    (lambda: Transcription("x"), TypeError, None),
    (lambda: Transcription(provider_id=5), TypeError,
     "argument 'provider_id': 'int' object is not an instance of 'str'"),
    (lambda: Transcription(vram_estimate_bytes=-1), OverflowError, None),
    (lambda: Transcription(pricing=1.0), TypeError,
     "argument 'pricing': 'float' object is not an instance of 'ModelPricing'"),
])
def test_transcription_init_refusals(call, error, text):
    with pytest.raises(error) as raised:
        call()
    if text is not None:
        assert str(raised.value) == text
