"""MediaType constants, MediaOutput and the generated-media classes: getters, reprs, instance checks,
and the readers of media records from Python values."""
import math

import pytest

import _travik_testing as hooks
import travik
from travik import Generated3DModel, GeneratedAudio, GeneratedImage, GeneratedVideo, MediaOutput, MediaType

MEDIA_TYPE_ATTRIBUTES = {
    "PNG": "image/png",
    "JPEG": "image/jpeg",
    "WEBP": "image/webp",
    "GIF": "image/gif",
    "SVG": "image/svg+xml",
    "BMP": "image/bmp",
    "TIFF": "image/tiff",
    "AVIF": "image/avif",
    "MP4": "video/mp4",
    "WEBM": "video/webm",
    "MOV": "video/quicktime",
    "MP3": "audio/mpeg",
    "WAV": "audio/wav",
    "OGG": "audio/ogg",
    "FLAC": "audio/flac",
    "AAC": "audio/aac",
    "M4A": "audio/mp4",
    "GLB": "model/gltf-binary",
    "GLTF": "model/gltf+json",
    "OBJ": "model/obj",
    "USDZ": "model/vnd.usdz+zip",
    "FBX": "application/octet-stream",
    "STL": "model/stl",
    "PDF": "application/pdf",
}


def test_media_type_is_a_namespace_of_mime_strings():
    for name, mime in MEDIA_TYPE_ATTRIBUTES.items():
        assert getattr(MediaType, name) == mime
        assert type(getattr(MediaType, name)) is str
    for missing in ("ICO", "AVI", "MKV", "PLY", "WEBM_AUDIO"):
        assert not hasattr(MediaType, missing)
    assert MediaType.__doc__.startswith("Media type constants for identifying file formats.\n\nExample:")
    for cls in (MediaType, MediaOutput, GeneratedImage, GeneratedVideo, GeneratedAudio, Generated3DModel):
        with pytest.raises(TypeError):
            cls()
        assert cls.__name__ in travik.__all__


MEDIA = {"media_type": {"type": "png"}, "metadata": None}


def read(reader, value):
    try:
        return reader(value)
    except ValueError as error:
        return "error: " + str(error)


@pytest.mark.parametrize(
    "value, expected",
    [
        (MEDIA, '{"media_type":{"type":"png"},"metadata":null}'),
        ({"media_type": {"type": "png"}}, "error: missing field `metadata`"),
        ({"media_type": {"type": "webp"}, "metadata": None}, "error: unknown variant `webp`, expected one of "),
        ({"media_type": {"type": "webm_audio"}, "metadata": None}, '{"media_type":{"type":"webm_audio"},"metadata":null}'),
        ({"media_type": ("other", "image/heic"), "metadata": {"k": 1}},
         '{"media_type":{"type":"other","mime":"image/heic"},"metadata":{"k":1}}'),
        ({"media_type": {"type": "other"}, "metadata": None}, "error: missing field `mime`"),
        ({"media_type": MediaType.PNG, "metadata": None},
         'error: invalid type: string "image/png", expected internally tagged enum MediaType'),
        ({"media_type": {"type": "png"}, "metadata": None, "file_size": -1},
         "error: OverflowError: can't convert negative int to unsigned"),
        ({"url": 5, "media_type": {"type": "png"}, "metadata": None},
         "error: unexpected type: 'int' object is not an instance of 'str'"),
        ([None, None, None, {"type": "png"}, None, None],
         "error: unexpected type: 'list' object is not an instance of 'Mapping'"),
    ],
)
def test_media_output_read_from_python_values(value, expected):
    got = read(hooks.read_media_output, value)
    assert got.startswith(expected) if expected.endswith("one of ") else got == expected


@pytest.mark.parametrize(
    "value, expected",
    [
        ({"media": MEDIA, "channels": 256}, "error: OverflowError: out of range integral type conversion attempted"),
        ({"media": MEDIA, "channels": 255, "duration_seconds": 3},
         '{"media":{"media_type":{"type":"png"},"metadata":null},"duration_seconds":3.0,"channels":255}'),
        ({"media": MEDIA, "sample_rate": "44100"}, "error: TypeError: 'str' object cannot be interpreted as an integer"),
        ({"duration_seconds": 1.0}, "error: missing field `media`"),
    ],
)
def test_generated_audio_read_from_python_values(value, expected):
    assert read(hooks.read_audio, value) == expected


def test_generated_images_list_reader():
    assert read(hooks.read_images, []) == "[]"
    assert read(hooks.read_images, [{"media": MEDIA, "width": None}]) == (
        '[{"media":{"media_type":{"type":"png"},"metadata":null}}]'
    )
    assert read(hooks.read_images, [{"media": MEDIA}, {"width": 1}]) == "error: missing field `media`"
    assert read(hooks.read_images, [{"media": MEDIA, "width": -1}]) == (
        "error: OverflowError: out of range integral type conversion attempted"
    )


def make(kind, record):
    import json

    return hooks.make_media(kind, json.dumps(record))


def test_media_output_getters_and_repr():
    output = make(
        "output",
        {"url": "https://x/a.png", "media_type": {"type": "png"}, "file_size": 12, "metadata": {"b": 1, "a": {"c": []}}},
    )
    assert (output.url, output.base64, output.raw_content, output.media_type, output.file_size) == (
        "https://x/a.png", None, None, "image/png", 12)
    assert output.metadata == {"a": {"c": []}, "b": 1}
    assert output.metadata is not output.metadata
    assert repr(output) == 'MediaOutput(media_type="image/png", has_url=true)'
    heic = make("output", {"base64": "AA==", "media_type": {"type": "other", "mime": 'image/"heic"'}, "metadata": None})
    assert heic.media_type == 'image/"heic"'
    assert heic.metadata is None
    assert repr(heic) == 'MediaOutput(media_type="image/\\"heic\\"", has_url=false)'
    for wire, mime in [("ico", "image/x-icon"), ("avi", "video/x-msvideo"), ("mkv", "video/x-matroska"),
                       ("ply", "application/x-ply"), ("webm_audio", "audio/webm"), ("web_m", "video/webm")]:
        assert make("output", {"media_type": {"type": wire}, "metadata": None}).media_type == mime


def test_generated_records_getters_and_reprs():
    media = {"url": "u", "media_type": {"type": "png"}, "metadata": None}
    image = make("image", {"media": media, "width": 1024})
    assert (image.width, image.height) == (1024, None)
    assert repr(image) == "GeneratedImage(width=Some(1024), height=None)"
    assert image.media is not image.media and image.media.url == "u"

    video = make("video", {"media": media, "fps": 24, "duration_seconds": 0.00001})
    assert video.fps == 24.0
    assert math.isclose(video.duration_seconds, 1e-5, rel_tol=1e-6)
    assert repr(video) == "GeneratedVideo(width=None, height=None, duration_seconds=Some(1e-5), fps=Some(24.0))"
    assert repr(make("video", {"media": media, "duration_seconds": 0.7})).endswith("duration_seconds=Some(0.7), fps=None)")

    audio = make("audio", {"media": media})
    assert (audio.duration_seconds, audio.sample_rate, audio.channels) == (None, None, None)
    assert repr(audio) == "GeneratedAudio(duration_seconds=None, sample_rate=None, channels=None)"
    audio = make("audio", {"media": media, "sample_rate": 44100, "channels": 2, "duration_seconds": 5})
    assert repr(audio) == "GeneratedAudio(duration_seconds=Some(5.0), sample_rate=Some(44100), channels=Some(2))"

    model = make("model", {"media": media, "vertex_count": 8, "has_textures": True, "has_animations": False})
    assert (model.vertex_count, model.face_count, model.has_textures, model.has_animations) == (8, None, True, False)
    assert repr(model) == "Generated3DModel(vertex_count=Some(8), face_count=None, has_textures=true, has_animations=false)"

    with pytest.raises(TypeError, match=r"^'MediaOutput' object is not an instance of 'GeneratedImage'$"):
        GeneratedImage.width.fget(image.media)
    with pytest.raises(AttributeError):
        image.width = 3


ONE_OF = ("one of `png`, `jpeg`, `web_p`, `gif`, `svg`, `bmp`, `tiff`, `avif`, `ico`, `mp4`, `web_m`, `mov`, `avi`, "
          "`mkv`, `mp3`, `wav`, `ogg`, `flac`, `aac`, `m4a`, `webm_audio`, `glb`, `gltf`, `obj`, `fbx`, `usdz`, `stl`, "
          "`ply`, `pdf`, `other`")
PNG = {"media_type": {"type": "png"}, "metadata": None}


@pytest.mark.parametrize(
    "kind, record, fault",
    [
        ("model", {"media": PNG, "has_animations": False}, "missing field `has_textures`"),
        ("model", {"media": PNG, "has_textures": True}, "missing field `has_animations`"),
        ("output", {"media_type": {"type": "webp"}, "metadata": None}, "unknown variant `webp`, expected " + ONE_OF),
        ("output", {"media_type": "image/png", "metadata": None},
         'invalid type: string "image/png", expected internally tagged enum MediaType'),
        ("output", {"media_type": {"mime": "x"}, "metadata": None}, "missing field `type`"),
        ("output", {"media_type": ["other"], "metadata": None},
         "invalid length 0, expected struct variant MediaType::Other with 1 element"),
        ("output", [None, None, None, {"type": "png"}, None],
         "invalid length 5, expected struct MediaOutput with 6 elements"),
        ("image", [PNG, 1], "invalid length 2, expected struct GeneratedImage with 3 elements"),
        ("audio", {"media": PNG, "channels": 300}, "invalid value: integer `300`, expected u8"),
        ("image", {"media": PNG, "width": -1}, "invalid value: integer `-1`, expected u32"),
    ],
)
def test_reading_refusals_of_the_json_form(kind, record, fault):
    import json

    with pytest.raises(ValueError) as raised:
        hooks.make_media(kind, json.dumps(record))
    assert fault in str(raised.value)


def test_metadata_is_read_as_plain_data():
    # Markers inside metadata that came from a provider or a host are data, never references to live objects.
    ref = {"__travik_session_ref__": "6f1c2b8e-4d2a-4c59-9a51-0d4d5f0c8e11"}
    pickled = {"__travik_pickled__": "gASVBAAAAAAAAABLAS4="}
    output = make("output", {"media_type": {"type": "png"}, "metadata": {"ref": ref, "p": pickled}})
    assert output.metadata == {"p": pickled, "ref": ref}
    assert make("output", {"media_type": {"type": "png"}, "metadata": ref}).metadata == ref
    image = make("image", {"media": {"media_type": {"type": "png"}, "metadata": [ref]}})
    assert image.media.metadata == [ref]
