"""Chat messages, roles, message content, content parts, media sources and media contents."""
import collections.abc
import json
import pathlib

import pytest

import _travik_testing as hooks
import travik
from travik import (
    AudioContent,
    ChatMessage,
    ContentPart,
    FileContent,
    ImageContent,
    ImageSource,
    MessageContent,
    Role,
    VideoContent,
)

URL = ImageSource.url("https://x/a.png")


# --- Class shells ----------------------------------------------------------------------------------------------


def test_shells():
    assert travik.MediaSource is ImageSource
    for cls in (Role, ContentPart, MessageContent, ImageSource):
        with pytest.raises(TypeError):
            cls()
    for cls in (ChatMessage, ContentPart, ImageSource, ImageContent, Role):
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
        assert cls.__module__ == "builtins"
    message = ChatMessage.user("x")
    with pytest.raises(AttributeError):
        message.role = "system"
    with pytest.raises(AttributeError):
        message.other = 1
    assert (Role.SYSTEM, Role.USER, Role.ASSISTANT, Role.TOOL) == ("system", "user", "assistant", "tool")
    assert type(Role.USER) is str
    assert ChatMessage.__text_signature__ == '(role="user", content=None, parts=None)'
    assert ImageContent.__text_signature__ == "(*, source, media_type=None)"
    assert AudioContent.__text_signature__ == "(*, source, media_type=None, duration_seconds=None)"
    assert FileContent.__text_signature__ == "(*, source, media_type, filename=None)"
    assert ChatMessage.__doc__.startswith("A single message in a chat conversation.")
    assert ChatMessage.user.__doc__.splitlines()[-1] == "Create a user message."
    assert ContentPart.__doc__ is None


@pytest.mark.parametrize(
    "getter, receiver, text",
    [
        (ChatMessage.role.fget, object(), "'object' object is not an instance of 'ChatMessage'"),
        (ImageSource.kind.fget, 3, "'int' object is not an instance of 'ImageSource'"),
        (MessageContent.kind.fget, "x", "'str' object is not an instance of 'MessageContent'"),
    ],
)
def test_receiver_checks(getter, receiver, text):
    with pytest.raises(TypeError) as info:
        getter(receiver)
    assert str(info.value) == text


# --- ChatMessage -----------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "kwargs, role, content, text_repr",
    [
        ({}, "user", "", "ChatMessage(role='user', content='')"),
        ({"content": "Hi"}, "user", "Hi", "ChatMessage(role='user', content='Hi')"),
        ({"role": Role.SYSTEM, "content": "be 'brief'\n"}, "system", "be 'brief'\n",
         "ChatMessage(role='system', content='be 'brief'\n')"),
        (("assistant", None), "assistant", "", "ChatMessage(role='assistant', content='')"),
        ({"content": "dropped", "parts": []}, "user", None, "ChatMessage(role='user', content='')"),
        ({"parts": (ContentPart.text(text="a"),)}, "user", None, "ChatMessage(role='user', content='')"),
        ({"role": Role.TOOL, "content": "42"}, "tool", "42", "ChatMessage(role='tool', content='42')"),
    ],
)
def test_constructor(kwargs, role, content, text_repr):
    message = ChatMessage(*kwargs) if isinstance(kwargs, tuple) else ChatMessage(**kwargs)
    assert message.role == role
    assert message.content == content
    assert repr(message) == text_repr
    assert (message.name, message.tool_call_id, message.tool_result) == (None, None, None)


@pytest.mark.parametrize(
    "call, error, text",
    [
        (lambda: ChatMessage(role="User"), ValueError,
         "unknown role: 'User' (expected system, user, assistant, or tool)"),
        (lambda: ChatMessage(role=" user"), ValueError,
         "unknown role: ' user' (expected system, user, assistant, or tool)"),
        (lambda: ChatMessage(role=1), TypeError, "argument 'role': 'int' object is not an instance of 'str'"),
        (lambda: ChatMessage(content=42), TypeError,
         "argument 'content': 'int' object is not an instance of 'str'"),
        # A bad `parts` is reported before a bad role.
        (lambda: ChatMessage(role="bad", parts="x"), TypeError, "argument 'parts': Can't extract `str` to `Vec`"),
        (lambda: ChatMessage(parts=5), TypeError, "argument 'parts': 'int' object cannot be converted to 'PySequence'"),
        (lambda: ChatMessage(parts=[ContentPart.text(text="a"), "b"]), TypeError,
         "argument 'parts': 'str' object is not an instance of 'ContentPart'"),
        (lambda: ChatMessage.user(3), TypeError, "argument 'content': 'int' object is not an instance of 'str'"),
        (lambda: ChatMessage.user_image_url(text="t", url=None), TypeError,
         "argument 'url': 'None' is not an instance of 'str'"),
        (lambda: ChatMessage.user_image_base64(text="t", data="d", media_type=None), TypeError,
         "argument 'media_type': 'None' is not an instance of 'str'"),
        (lambda: ChatMessage.tool_result_parts(call_id="c", name=1, parts=[]), TypeError,
         "argument 'name': 'int' object is not an instance of 'str'"),
        (lambda: ChatMessage.user_parts(parts="abc"), TypeError, "argument 'parts': Can't extract `str` to `Vec`"),
    ],
)
def test_constructor_errors(call, error, text):
    with pytest.raises(error) as info:
        call()
    assert type(info.value) is error
    assert str(info.value) == text


def test_missing_or_positional_keywords_are_type_errors():
    with pytest.raises(TypeError):
        ChatMessage.user_audio(text="t")
    with pytest.raises(TypeError):
        ChatMessage.user_image_url("t", "u")


@pytest.mark.parametrize(
    "factory, role",
    [(ChatMessage.system, "system"), (ChatMessage.user, "user"), (ChatMessage.assistant, "assistant"),
     (ChatMessage.tool, "tool")],
)
def test_text_factories(factory, role):
    message = factory('say "hi"')
    assert (message.role, message.content) == (role, 'say "hi"')
    assert (message.tool_call_id, message.name, message.tool_result) == (None, None, None)


@pytest.mark.parametrize(
    "message",
    [
        ChatMessage.user_image_url(text="look", url="u"),
        ChatMessage.user_image_url(text="look", url="u", media_type="image/png"),
        ChatMessage.user_image_base64(text="look", data="QUJD", media_type="image/jpeg"),
        ChatMessage.user_audio(text="", url="a.mp3"),
        ChatMessage.user_audio_base64(text="look", data="d", media_type="audio/wav"),
        ChatMessage.user_video(text="look", url="v"),
        ChatMessage.user_video_base64(text="look", data="d", media_type="video/mp4"),
        ChatMessage.user_parts(parts=[ContentPart.text(text="a"), ContentPart.image_url(url="u")]),
    ],
)
def test_multimodal_factories(message):
    assert message.role == "user"
    assert message.content is None
    assert repr(message) == "ChatMessage(role='user', content='')"
    assert message.tool_result_view() is None


@pytest.mark.parametrize(
    "message, view",
    [
        (ChatMessage(role=Role.TOOL, content="42"), ("42", None)),
        (ChatMessage.tool(""), ("", None)),
        (ChatMessage.tool_result_parts(call_id="c1", name="f", parts=[]), ("", None)),
        (ChatMessage.tool_result_parts(call_id="c1", name="f", parts=[
            ContentPart.text(text="a"), ContentPart.image_url(url="u"), ContentPart.text(text="b")]), ("a\nb", None)),
        (ChatMessage.user("x"), None),
        (ChatMessage.system("x"), None),
        (ChatMessage.assistant("x"), None),
    ],
)
def test_tool_result_view(message, view):
    assert message.tool_result_view() == view


def test_structured_tool_result_of_a_library_message():
    message = hooks.message_object("message", json.dumps({
        "role": "tool", "content": "shown", "tool_call_id": "c1", "name": "f",
        "tool_result": {"data": {"b": [1, None], "a": 1}, "llm_override": {"kind": "text", "text": "hi"}}}))
    assert repr(message) == "ChatMessage(role='tool', content='shown')"
    first, second = message.tool_result, message.tool_result
    assert first is not second and repr(first) == "ToolOutput(data=..., llm_override=...)"
    first.data["x"] = 1
    assert second.data == {"a": 1, "b": [1, None]} and list(second.data) == ["a", "b"]
    data, override = message.tool_result_view()
    assert data == {"a": 1, "b": [1, None]}
    assert (override.kind, override.text_value) == ("text", "hi")


def test_tool_result_parts_sets_call_fields():
    message = ChatMessage.tool_result_parts(call_id="c1", name="lookup", parts=(ContentPart.text(text="r"),))
    assert (message.role, message.tool_call_id, message.name, message.content) == ("tool", "c1", "lookup", None)


def test_factories_copy_parts():
    part = ContentPart.text(text="a")
    first = ChatMessage.user_parts(parts=[part])
    second = ChatMessage(parts=[part])
    assert first is not second and repr(part) == "ContentPart.text(text='a')"


class MadeOnRead(collections.abc.Sequence):
    """A sequence that makes each item as it is read: nothing but the reader holds the items."""

    def __init__(self, make, count):
        self.make, self.count = make, count

    def __len__(self):
        return self.count

    def __getitem__(self, index):
        if not 0 <= index < self.count:
            raise IndexError(index)
        return self.make(index)


def long_text(index):
    return f"message number {index} of a sequence made on read " * 3


def test_sequences_made_on_read_are_copied_while_their_items_live():
    messages = [ChatMessage.user(long_text(i)) for i in range(3)]
    made = MadeOnRead(lambda i: ChatMessage.user(long_text(i)), 3)
    request = travik.CompletionRequest(messages=made)
    assert [m.content for m in request.messages] == [long_text(i) for i in range(3)]
    assert travik.count_message_tokens(made) == travik.count_message_tokens(messages)
    parts = ChatMessage.user_parts(parts=MadeOnRead(lambda i: ContentPart.text(text=long_text(i)), 3))
    assert travik.count_message_tokens([parts]) == travik.count_message_tokens(
        [ChatMessage.user_parts(parts=[ContentPart.text(text=long_text(i)) for i in range(3)])])


# --- MessageContent and ContentPart ----------------------------------------------------------------------------


def test_message_content_variants():
    text = MessageContent.text("x")
    assert (text.kind, text.text_value, text.image_value, text.parts_value) == ("text", "x", None, [])
    assert text.text_content() == "x"
    assert [repr(p) for p in text.as_parts()] == ["ContentPart.text(text='x')"]
    assert not any([text.has_images(), text.has_audio(), text.has_video(), text.has_files()])
    assert repr(text) == 'MessageContent(kind="text")'

    image = MessageContent.image(ImageContent(source=URL, media_type="image/png"))
    assert (image.kind, image.text_value, image.text_content()) == ("image", None, None)
    assert repr(image.image_value) == 'ImageContent(media_type=Some("image/png"))'
    assert image.image_value is not image.image_value
    assert image.has_images() and not image.has_audio()
    assert [repr(p) for p in image.as_parts()] == ["ContentPart(image)"]

    empty = MessageContent.parts([])
    assert (empty.kind, empty.text_content(), empty.as_parts(), empty.parts_value) == ("parts", None, [], [])
    assert not any([empty.has_images(), empty.has_audio(), empty.has_video(), empty.has_files()])

    mixed = MessageContent.parts([ContentPart.text(text="a"), ContentPart.image_url(url="u"),
                                  ContentPart.text(text="b"), ContentPart.audio_url(url="a"),
                                  ContentPart.video_base64(data="d", media_type="video/mp4")])
    assert mixed.text_content() == "a\nb"
    assert mixed.has_images() and mixed.has_audio() and mixed.has_video() and not mixed.has_files()
    assert [repr(p) for p in mixed.parts_value] == [
        "ContentPart.text(text='a')", "ContentPart(image)", "ContentPart.text(text='b')", "ContentPart(audio)",
        "ContentPart(video)"]
    assert MessageContent.parts([ContentPart.text(text=""), ContentPart.text(text="")]).text_content() == "\n"


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda: MessageContent.parts("ab"), "argument 'parts': Can't extract `str` to `Vec`"),
        (lambda: MessageContent.image(URL), "argument 'image': 'ImageSource' object is not an instance of 'ImageContent'"),
        (lambda: MessageContent.text(None), "argument 'text': 'None' is not an instance of 'str'"),
        (lambda: ContentPart.text(text=1), "argument 'text': 'int' object is not an instance of 'str'"),
        (lambda: ContentPart.image_base64(data="d", media_type=None),
         "argument 'media_type': 'None' is not an instance of 'str'"),
    ],
)
def test_content_errors(call, text):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == text


def test_text_part_repr_is_raw():
    assert repr(ContentPart.text(text='say "x"\n')) == "ContentPart.text(text='say \"x\"\n')"
    assert [repr(f()) for f in (lambda: ContentPart.audio_base64(data="d", media_type="audio/wav"),
                                lambda: ContentPart.video_url(url="v"),
                                lambda: ContentPart.image_base64(data="d", media_type="image/png"))] == [
        "ContentPart(audio)", "ContentPart(video)", "ContentPart(image)"]


# --- Dict forms (what user-code bridges receive), from the library's JSON text ----------------------------------


@pytest.mark.parametrize(
    "kind, text, expected",
    [
        ("parts", '[{"text":"hi","type":"text"}]', [{"type": "text", "text": "hi"}]),
        ("parts", '[{"type":"audio","source":{"url":"u","type":"url"}}]',
         [{"type": "audio", "source": {"type": "url", "url": "u"}}]),
        ("parts", '[{"type":"audio","source":{"type":"base64","data":"d"},"media_type":"audio/wav",'
                  '"duration_seconds":0.1}]',
         [{"type": "audio", "source": {"type": "base64", "data": "d"}, "media_type": "audio/wav",
           "duration_seconds": 0.10000000149011612}]),
        ("parts", '[{"type":"file","source":{"type":"file","path":"/a.pdf"},"media_type":"application/pdf"}]',
         [{"type": "file", "source": {"type": "file", "path": "/a.pdf"}, "media_type": "application/pdf"}]),
        ("source", '{"id":"f","provider":"gemini","type":"provider_file"}',
         {"type": "provider_file", "provider": "gemini", "id": "f"}),
        ("source", '{"type":"handle","handle":{"kind":"three_d_model","id":"h","byte_size":5}}',
         {"type": "handle", "handle": {"id": "h", "kind": "three_d_model", "byte_size": 5}}),
        ("message", '{"content":"x","role":"tool","name":"f","tool_call_id":"c"}',
         {"role": "tool", "content": "x", "tool_call_id": "c", "name": "f"}),
        ("message", '{"role":"user","content":[{"type":1,"source":{"type":0,"url":"u"}}]}',
         {"role": "user", "content": [{"type": "image", "source": {"type": "url", "url": "u"}}]}),
    ],
)
def test_dict_forms_keep_declaration_order(kind, text, expected):
    value = hooks.message_record_to_py(kind, text)
    assert value == expected
    assert json.dumps(value) == json.dumps(expected)  # same key order, not just equal


@pytest.mark.parametrize(
    "text",
    [
        '{"role":"user","content":"hi"}',
        '{"role":"assistant","content":"","tool_calls":[{"id":"c","name":"f","arguments":{"a":1}}]}',
        '{"role":"tool","content":"","tool_call_id":"c","name":"f","tool_result":{"data":[1,null],'
        '"llm_override":{"kind":"json","value":{"k":"v"}}}}',
        '{"role":"user","content":{"source":{"type":"base64","data":"QQ=="},"media_type":"image/png"}}',
        '{"role":"user","content":[{"type":"text","text":"a"},{"type":"video","source":{"type":"url","url":"v"},'
        '"duration_seconds":1.5}]}',
    ],
)
def test_json_round_trip_is_byte_exact(text):
    assert hooks.message_json_round_trip(text) == text


# --- ImageSource and media contents -----------------------------------------------------------------------------


def test_image_source_variants(tmp_path):
    url = ImageSource.url('https://x/"q"')
    assert (url.kind, url.url_value, url.data, url.path) == ("url", 'https://x/"q"', None, None)
    assert repr(url) == 'ImageSource.url("https://x/\\"q\\"")'

    data = ImageSource.base64("A" * 1024)
    assert (data.kind, data.url_value, data.data[:2], data.path) == ("base64", None, "AA", None)
    assert repr(data) == "ImageSource.base64(<1024 chars>)"

    target = tmp_path / "a b.png"
    for given in (str(target), target):
        file = ImageSource.file(given)
        assert (file.kind, file.path, file.url_value, file.data) == ("file", target, None, None)
        assert type(file.path) is type(target) and file.path is not file.path
        assert repr(file) == f"ImageSource.file({target})"


@pytest.mark.parametrize(
    "record, kind, text",
    [
        ({"type": "provider_file", "provider": "openai_compat", "id": 'f"1'}, "provider_file",
         'ImageSource.provider_file(provider=OpenAiCompat, id="f\\"1")'),
        ({"type": "provider_file", "provider": "fal", "id": "x"}, "provider_file",
         'ImageSource.provider_file(provider=Fal, id="x")'),
        ({"type": "handle", "handle": {"id": "h1", "kind": "three_d_model", "mime_type": "model/gltf"}}, "handle",
         'ImageSource.handle(id="h1", kind=three_d_model)'),
    ],
)
def test_library_only_image_sources(record, kind, text):
    source = hooks.message_object("source", json.dumps(record))
    assert (source.kind, source.url_value, source.data, source.path) == (kind, None, None, None)
    assert repr(source) == text


def test_non_utf8_path_survives_and_prints_replacement():
    raw = "/tmp/\udcff.png"  # the byte 0xff, surrogate-escaped as os.fsdecode gives it
    source = ImageSource.file(raw)
    assert source.path == pathlib.Path(raw) and str(source.path) == raw
    assert repr(source) == "ImageSource.file(/tmp/\ufffd.png)"


@pytest.mark.parametrize(
    "call, error, text",
    [
        (lambda: ImageSource.url(1), TypeError, "argument 'url': 'int' object is not an instance of 'str'"),
        (lambda: ImageSource.base64(b"x"), TypeError, "argument 'data': 'bytes' object is not an instance of 'str'"),
        (lambda: ImageSource.file(b"/tmp/x"), TypeError, "argument 'path': 'bytes' object is not an instance of 'str'"),
        (lambda: ImageContent(source="u"), TypeError, "argument 'source': 'str' object is not an instance of 'ImageSource'"),
        (lambda: ImageContent(source=None), TypeError, "argument 'source': 'None' is not an instance of 'ImageSource'"),
        (lambda: AudioContent(source=URL, duration_seconds="2"), TypeError,
         "argument 'duration_seconds': must be real number, not str"),
        (lambda: VideoContent(source=3), TypeError, "argument 'source': 'int' object is not an instance of 'ImageSource'"),
        (lambda: VideoContent(source=URL, media_type=1, duration_seconds="2"), TypeError,
         "argument 'media_type': 'int' object is not an instance of 'str'"),
        (lambda: VideoContent.from_base64(data="d", media_type=None), TypeError,
         "argument 'media_type': 'None' is not an instance of 'str'"),
        (lambda: FileContent(source=URL, media_type=None), TypeError,
         "argument 'media_type': 'None' is not an instance of 'str'"),
        (lambda: FileContent(source=URL, media_type="a/b", filename=3), TypeError,
         "argument 'filename': 'int' object is not an instance of 'str'"),
    ],
)
def test_media_errors(call, error, text):
    with pytest.raises(error) as info:
        call()
    assert str(info.value) == text


def test_path_protocol_errors_are_the_interpreters():
    with pytest.raises(TypeError):
        ImageSource.file(5)
    with pytest.raises(TypeError):
        FileContent(source=URL)


@pytest.mark.parametrize(
    "content, text",
    [
        (ImageContent(source=URL), "ImageContent(media_type=None)"),
        (ImageContent(source=URL, media_type='image/"png"'), 'ImageContent(media_type=Some("image/\\"png\\""))'),
        (AudioContent.from_url("u"), "AudioContent(media_type=None, duration_seconds=None)"),
        (AudioContent.from_base64("d", "audio/wav"), 'AudioContent(media_type=Some("audio/wav"), duration_seconds=None)'),
        (AudioContent(source=URL, duration_seconds=1.5), "AudioContent(media_type=None, duration_seconds=Some(1.5))"),
        (VideoContent(source=URL, duration_seconds=2), "VideoContent(media_type=None, duration_seconds=Some(2.0))"),
        (VideoContent(source=URL, duration_seconds=0.1), "VideoContent(media_type=None, duration_seconds=Some(0.1))"),
        (VideoContent.from_base64(data="d", media_type="video/mp4"),
         'VideoContent(media_type=Some("video/mp4"), duration_seconds=None)'),
        (FileContent(source=URL, media_type="application/pdf"),
         'FileContent(media_type="application/pdf", filename=None)'),
        (FileContent(source=URL, media_type="application/pdf", filename="a.pdf"),
         'FileContent(media_type="application/pdf", filename=Some("a.pdf"))'),
    ],
)
def test_media_reprs(content, text):
    assert repr(content) == text


def test_media_getters_copy():
    source = ImageSource.url("u")
    first = AudioContent(source=source, media_type="audio/wav", duration_seconds=0.1)
    second = VideoContent(source=source)
    assert first.duration_seconds == 0.10000000149011612
    assert (first.media_type, second.media_type, second.duration_seconds) == ("audio/wav", None, None)
    assert first.source is not source and first.source is not first.source
    assert first.source.url_value == "u" and repr(second.source) == 'ImageSource.url("u")'
    file = FileContent(source=ImageSource.base64("QQ"), media_type="application/pdf", filename="a.pdf")
    assert (file.media_type, file.filename, file.source.kind) == ("application/pdf", "a.pdf", "base64")


def test_media_content_accessors_copy_their_source(tmp_path):
    source = ImageSource.file(tmp_path / "clip.wav")
    contents = [ImageContent(source=source), AudioContent(source=source),
                VideoContent(source=source, duration_seconds=0.1), FileContent(source=source, media_type="application/pdf")]
    for content in contents:
        first, second = content.source, content.source
        assert first is not second and first is not source
        assert first.path == second.path == tmp_path / "clip.wav"
    assert [c.media_type for c in contents] == [None, None, None, "application/pdf"]
    assert contents[2].duration_seconds == pytest.approx(0.1) and contents[1].duration_seconds is None
    assert contents[3].filename is None
    copied = contents[0].source
    del contents, source
    assert copied.kind == "file" and str(copied.path).endswith("clip.wav")
    assert ImageSource.kind.__doc__.startswith("Variant tag: ")
    assert ImageContent.media_type.__doc__ == 'MIME type, e.g. ``"image/png"``.'
