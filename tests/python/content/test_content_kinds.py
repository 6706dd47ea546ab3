"""ContentKind (singleton members, wire names, numbers, comparisons) and ContentHandle (constructor checks,
getters, exact repr texts), plus the content-reference tool-input schemas."""
import pytest

import travik
from travik import ContentHandle, ContentKind

WIRE = ["image", "audio", "video", "document", "three_d_model", "cad", "archive", "font", "code", "data", "other"]
MEMBERS = ["Image", "Audio", "Video", "Document", "ThreeDModel", "Cad", "Archive", "Font", "Code", "Data", "Other"]


@pytest.mark.parametrize("number,member,wire", list(zip(range(11), MEMBERS, WIRE)))
def test_members_have_their_number_wire_name_and_repr(number, member, wire):
    kind = getattr(ContentKind, member)
    assert ContentKind.from_str(wire) is kind
    assert (int(kind), str(kind), kind.name_str, repr(kind)) == (number, wire, wire, f"ContentKind.{wire}")
    assert kind == number and kind != number + 1


@pytest.mark.parametrize("text", ["ThreeDModel", "Image", "3d", "three-d-model", " image", ""])
def test_from_str_refuses_anything_but_the_exact_wire_name(text):
    with pytest.raises(ValueError) as info:
        ContentKind.from_str(text)
    assert str(info.value) == f"unknown content kind: '{text}'"


@pytest.mark.parametrize(
    "call,expected",
    [
        (lambda: ContentKind.from_mime("image/png"), "Image"),
        (lambda: ContentKind.from_mime("IMAGE/PNG"), "Image"),
        (lambda: ContentKind.from_mime("application/pdf"), "Document"),
        (lambda: ContentKind.from_mime("text/csv"), "Data"),
        (lambda: ContentKind.from_mime("weird/thing"), "Other"),
        (lambda: ContentKind.from_extension("PNG"), "Image"),
        (lambda: ContentKind.from_extension("png"), "Image"),
        (lambda: ContentKind.from_extension(""), "Other"),
        (lambda: ContentKind.from_extension(".png"), "Other"),
    ],
)
def test_detection_from_mime_and_extension(call, expected):
    assert call() is getattr(ContentKind, expected)


def test_comparisons_hashing_and_construction():
    assert ContentKind.Video == ContentKind.Video and ContentKind.Video == 2
    assert ContentKind.Audio == True  # noqa: E712 (bools are integers)
    assert ContentKind.Video != "video"
    with pytest.raises(TypeError):
        ContentKind.Video < ContentKind.Other  # noqa: B015
    with pytest.raises(TypeError):
        {ContentKind.Video: 1}
    with pytest.raises(TypeError):
        ContentKind()
    with pytest.raises(AttributeError):
        ContentKind.Cad.name_str = "x"


def test_handle_fields_and_repr():
    h = ContentHandle("a1", ContentKind.Image, mime_type="image/png", byte_size=2048)
    assert repr(h) == 'ContentHandle(id=\'a1\', kind=image, mime_type=Some("image/png"), byte_size=Some(2048), display_name=None)'
    assert (h.id, h.kind, h.mime_type, h.byte_size, h.display_name) == ("a1", ContentKind.Image, "image/png", 2048, None)
    assert h.kind is ContentKind.Image
    empty = ContentHandle("", ContentKind.Other)
    assert repr(empty) == "ContentHandle(id='', kind=other, mime_type=None, byte_size=None, display_name=None)"
    named = ContentHandle("x", ContentKind.Data, display_name='a"b\nc')
    assert repr(named).endswith('display_name=Some("a\\"b\\nc"))')
    twin = ContentHandle("a1", ContentKind.Image, mime_type="image/png", byte_size=2048)
    assert h != twin and len({h: 1, twin: 2}) == 2
    with pytest.raises(AttributeError):
        h.id = "b"


@pytest.mark.parametrize(
    "make,error,text",
    [
        (lambda: ContentHandle("a", "image"), TypeError, "argument 'kind': 'str' object is not an instance of 'ContentKind'"),
        (lambda: ContentHandle(1, ContentKind.Image), TypeError, "argument 'id'"),
        (lambda: ContentHandle("a", ContentKind.Image, byte_size=-1), OverflowError, ""),
        (lambda: ContentHandle("a", ContentKind.Image, "image/png"), TypeError, ""),
        (lambda: ContentHandle("a", ContentKind.Image, mime_type=3), TypeError, "argument 'mime_type'"),
    ],
)
def test_handle_constructor_refuses_bad_arguments(make, error, text):
    with pytest.raises(error) as info:
        make()
    assert text in str(info.value)


def test_content_ref_schemas_are_exact_and_sorted():
    prop = travik.content_ref_property(ContentKind.ThreeDModel, "a mesh")
    assert prop == {"description": "a mesh", "type": "string", "x-travik-content-ref": {"kind": "three_d_model"}}
    assert list(prop) == ["description", "type", "x-travik-content-ref"]
    schema = travik.content_ref_required_object(
        "photo", ContentKind.Image, "the photo", extra_properties={"zoom": {"type": "number"}, "photo": {"x": 1}, "a": {}}
    )
    assert list(schema) == ["properties", "required", "type"]
    assert list(schema["properties"]) == ["a", "photo", "zoom"]
    assert schema["properties"]["photo"]["x-travik-content-ref"] == {"kind": "image"}
    assert schema["required"] == ["photo"] and schema["type"] == "object"
    for fn, wire in [
        (travik.image_input, "image"), (travik.audio_input, "audio"), (travik.video_input, "video"),
        (travik.file_input, "document"), (travik.three_d_input, "three_d_model"), (travik.cad_input, "cad"),
    ]:
        out = fn("f", "d")
        assert out == {"properties": {"f": {"description": "d", "type": "string", "x-travik-content-ref": {"kind": wire}}},
                       "required": ["f"], "type": "object"}
    with pytest.raises(TypeError, match="argument 'kind'"):
        travik.content_ref_property("image", "d")
    with pytest.raises(TypeError, match="argument 'extra_properties'"):
        travik.content_ref_required_object("f", ContentKind.Image, "d", extra_properties=[1])
    with pytest.raises(TypeError):
        travik.content_ref_required_object("f", ContentKind.Image, "d", {})
