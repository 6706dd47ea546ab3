"""ReasoningTrace, Citation, Artifact and extract_inline_artifacts: constructors, factories, getters,
reprs, argument errors, and the readers of citations, reasoning traces and artifacts from Python values."""
import dataclasses
import datetime
import time

import pytest

import _travik_testing as hooks
import travik
from travik import Artifact, Citation, ReasoningTrace, extract_inline_artifacts


def read(reader, value):
    try:
        return reader(value)
    except ValueError as error:
        return "error: " + str(error)


# --- ReasoningTrace ---------------------------------------------------------------------------------


def test_reasoning_trace_defaults_getters_and_repr():
    trace = ReasoningTrace(text="t")
    assert (trace.text, trace.signature, trace.redacted, trace.effort) == ("t", None, False, None)
    full = ReasoningTrace(text="a" * 100, signature="sig", redacted=True, effort="high")
    assert (full.signature, full.redacted, full.effort) == ("sig", True, "high")
    assert repr(full) == f'ReasoningTrace(text="{"a" * 40}", redacted=true, effort=Some("high"))'
    # Forty characters, not bytes; quotes and newlines escaped.
    assert repr(ReasoningTrace(text="é" * 50)) == f'ReasoningTrace(text="{"é" * 40}", redacted=false, effort=None)'
    assert repr(ReasoningTrace(text='a"b\n')) == 'ReasoningTrace(text="a\\"b\\n", redacted=false, effort=None)'
    assert ReasoningTrace.__text_signature__ == "(*, text, signature=None, redacted=False, effort=None)"


@pytest.mark.parametrize(
    "kwargs, error, argument",
    [
        ({}, TypeError, None),
        ({"text": 1}, TypeError, "text"),
        ({"text": "t", "signature": 1}, TypeError, "signature"),
        ({"text": "t", "redacted": 1}, TypeError, "redacted"),
        ({"text": "t", "redacted": None}, TypeError, "redacted"),
        ({"text": "t", "effort": b"x"}, TypeError, "effort"),
    ],
)
def test_reasoning_trace_argument_errors(kwargs, error, argument):
    with pytest.raises(error) as caught:
        ReasoningTrace(**kwargs)
    if argument:
        assert str(caught.value).startswith(f"argument '{argument}': ")


@pytest.mark.parametrize(
    "value, expected",
    [
        (None, None),
        ({"text": "t"}, "error: missing field `redacted`"),
        ({}, "error: missing field `text`"),
        ({"text": "t", "redacted": None}, '{"text":"t","signature":null,"redacted":false,"effort":null}'),
        ({"text": "t", "redacted": "no"}, '{"text":"t","signature":null,"redacted":true,"effort":null}'),
        ({"text": "t", "redacted": 0, "effort": "max"}, '{"text":"t","signature":null,"redacted":false,"effort":"max"}'),
        ({"text": None, "redacted": True}, "error: unexpected type: 'None' is not an instance of 'str'"),
        ("t", "error: unexpected type: 'str' object is not an instance of 'Mapping'"),
    ],
)
def test_reasoning_trace_read_from_python_values(value, expected):
    assert read(hooks.read_reasoning, value) == expected


# --- Citation ----------------------------------------------------------------------------------------


def test_citation_constructor_getters_and_repr():
    citation = Citation(url="u")
    assert [citation.title, citation.snippet, citation.start, citation.end, citation.document_id, citation.metadata] == [
        None
    ] * 6
    assert repr(citation) == 'Citation(url="u", title=None)'
    full = Citation(url="u", title="T", snippet="s", start=0, end=10, document_id="d", metadata={"b": [1], "a": 2})
    assert (full.start, full.end, full.document_id) == (0, 10, "d")
    assert full.metadata == {"a": 2, "b": [1]}
    assert list(full.metadata) == ["a", "b"]  # through a JSON value: sorted keys
    assert full.metadata is not full.metadata
    assert repr(full) == 'Citation(url="u", title=Some("T"))'
    assert Citation(url="u", end=18446744073709551615).end == 18446744073709551615
    assert Citation.__text_signature__ == (
        "(*, url, title=None, snippet=None, start=None, end=None, document_id=None, metadata=None)"
    )


def test_citation_argument_errors_and_instance_checks():
    with pytest.raises(OverflowError):
        Citation(url="u", start=-1)
    with pytest.raises(TypeError, match="^argument 'url': "):
        Citation(url=None)
    with pytest.raises(TypeError, match="^argument 'end': "):
        Citation(url="u", end="3")
    with pytest.raises(TypeError):
        Citation("u")
    with pytest.raises(TypeError, match=r"^'object' object is not an instance of 'Citation'$"):
        Citation.url.fget(object())
    with pytest.raises(TypeError, match=r"^'None' is not an instance of 'Citation'$"):
        Citation.url.fget(None)


@dataclasses.dataclass
class CitationLike:
    url: str
    title: str = None
    start: int = None


@pytest.mark.parametrize(
    "value, expected",
    [
        ({"url": "u"}, '{"url":"u","title":null,"snippet":null,"start":null,"end":null,"document_id":null,"metadata":null}'),
        ({"title": "t"}, "error: missing field `url`"),
        ({"url": "u", "start": 3, "end": True}, '"start":3,"end":1'),
        ({"url": "u", "start": -1}, "error: OverflowError: can't convert negative int to unsigned"),
        ({"url": "u", "start": 1.5}, "error: TypeError: 'float' object cannot be interpreted as an integer"),
        ({"url": "u", 1: "x"}, "error: dict keys must have type str"),
        ({"url": "u", "metadata": {"b": 1, "a": 2}}, '"metadata":{"a":2,"b":1}'),
        ({"url": "u", "metadata": float("inf")}, '"metadata":null'),
        ({"url": "u", "metadata": (1, {3}, [None])}, '"metadata":[1,[3],[null]]'),
        ({"url": "u", "metadata": b"x"}, "error: invalid type: byte array, expected any valid JSON value"),
        ({"url": "u", "metadata": 2**64}, "error: JSON number out of range"),
        ({"url": "u", "metadata": datetime.datetime(2020, 1, 1)}, "error: unsupported type datetime"),
        ({"url": "u", "metadata": {"__travik_pickled__": "gAR9lC4="}}, '"metadata":{"__travik_pickled__":"gAR9lC4="}'),
        (CitationLike("x", "y"), '{"url":"x","title":"y","snippet":null,"start":null,'),
        (None, "error: unexpected type: 'None' is not an instance of 'Mapping'"),
        (Citation(url="u"), "error: unexpected type: 'Citation' object is not an instance of 'Mapping'"),
    ],
)
def test_citation_read_from_python_values(value, expected):
    # Errors compare whole; a written record is checked whole or by the fragment the case is about.
    got = read(hooks.read_citation, value)
    if expected.startswith("error"):
        assert got == expected
    else:
        assert expected in got


def test_citation_read_from_dataclass_missing_attribute():
    value = CitationLike("x")
    del value.title
    assert read(hooks.read_citation, value) == "error: KeyError: 'title'"


# --- Artifact ----------------------------------------------------------------------------------------


def fields(artifact):
    return (
        artifact.kind,
        artifact.content,
        artifact.title,
        artifact.language,
        artifact.filename,
        artifact.metadata,
        artifact.custom_kind,
    )


@pytest.mark.parametrize(
    "artifact, expected",
    [
        (Artifact.svg("x", "T"), ("svg", "x", "T", None, None, {}, None)),
        (Artifact.svg(content="x"), ("svg", "x", None, None, None, {}, None)),
        (Artifact.code_block("c", "rust"), ("code_block", "c", None, "rust", None, {}, None)),
        (Artifact.code_block("c", filename="a.py"), ("code_block", "c", None, None, "a.py", {}, None)),
        (Artifact.markdown("# h"), ("markdown", "# h", None, None, None, {}, None)),
        (Artifact.mermaid("graph"), ("mermaid", "graph", None, None, None, {}, None)),
        (Artifact.html(""), ("html", "", None, None, None, {}, None)),
        (Artifact.latex("x^2"), ("latex", "x^2", None, None, None, {}, None)),
        (Artifact.json({"a": [1]}), ("json", {"a": [1]}, None, None, None, {}, None)),
        (Artifact.json(None), ("json", None, None, None, None, {}, None)),
        (Artifact.custom("chart", "data", {"x": 1}), ("custom", "data", None, None, None, {"x": 1}, "chart")),
        (Artifact.custom("chart", "data"), ("custom", "data", None, None, None, {}, "chart")),
    ],
)
def test_artifact_factories_and_getters(artifact, expected):
    assert fields(artifact) == expected
    assert repr(artifact) == f'Artifact(kind="{expected[0]}")'


def test_artifact_reads_are_new_objects_and_class_has_no_constructor():
    artifact = Artifact.json({"a": [1]})
    assert artifact.content is not artifact.content
    artifact.content["a"].append(2)
    assert artifact.content == {"a": [1]}
    assert Artifact.markdown("m").metadata is not Artifact.markdown("m").metadata
    with pytest.raises(TypeError):
        Artifact()
    with pytest.raises(AttributeError):
        artifact.kind = "svg"
    assert Artifact.__doc__.startswith("A typed artifact extracted from or returned by a model.")
    assert Artifact.svg.__doc__.splitlines()[-1] == "Build an SVG artifact."
    assert [getattr(Artifact, name).__text_signature__ for name in ("svg", "code_block", "json", "custom")] == [
        "(content, title=None)", "(content, language=None, filename=None)", "(content)",
        "(kind, content, metadata=None)"]


@pytest.mark.parametrize(
    "call, argument",
    [
        (lambda: Artifact.svg(1), "content"),
        (lambda: Artifact.svg("x", title=2), "title"),
        (lambda: Artifact.code_block("x", language=3), "language"),
        (lambda: Artifact.code_block("x", None, filename=4), "filename"),
        (lambda: Artifact.markdown(None), "content"),
        (lambda: Artifact.custom(None, "c"), "kind"),
        (lambda: Artifact.custom("k", 5), "content"),
    ],
)
def test_artifact_factory_argument_errors(call, argument):
    with pytest.raises(TypeError, match=f"^argument '{argument}': "):
        call()


@pytest.mark.parametrize(
    "value, expected",
    [
        ([{"kind": "svg", "content": "x"}], '[{"kind":"svg","content":"x","title":null}]'),
        (({"kind": "markdown", "content": "m", "title": "dropped"},), '[{"kind":"markdown","content":"m"}]'),
        ([{"kind": "custom", "name": "n", "content": "c"}], '[{"kind":"custom","name":"n","content":"c","metadata":null}]'),
        ([{"kind": "custom", "content": "c"}], "error: missing field `name`"),
        ([{"kind": "svg", "content": 5}], "error: invalid type: integer `5`, expected a string"),
        (
            [{"kind": "SVG", "content": "x"}],
            "error: unknown variant `SVG`, expected one of `svg`, `code_block`, `markdown`, `mermaid`, `html`, "
            "`latex`, `json`, `custom`",
        ),
        ([{"content": "x"}], "error: missing field `kind`"),
        (["svg"], 'error: invalid type: string "svg", expected internally tagged enum Artifact'),
        (None, "error: unexpected type: 'None' is not an instance of 'Sequence'"),
        ({"kind": "svg"}, "error: unexpected type: 'dict' object is not an instance of 'Sequence'"),
    ],
)
def test_artifacts_read_from_python_values(value, expected):
    assert read(hooks.read_artifacts, value) == expected


# --- extract_inline_artifacts -------------------------------------------------------------------------


def extracted(text):
    return [(a.kind, a.content, a.language) for a in extract_inline_artifacts(text)]


@pytest.mark.parametrize(
    "text, expected",
    [
        ("", []),
        ("no markers at all", []),
        ("```python\nprint(1)\n```", [("code_block", "print(1)", "python")]),
        ("```MERMAID\ngraph TD\n```", [("mermaid", "graph TD", None)]),
        ("```Python\nx\n```", [("code_block", "x", "Python")]),
        ("```\nx\n```", [("code_block", "x", None)]),
        ("```md\n```", [("markdown", "", None)]),
        ("```md\nnever closed", []),
        ("```py\ncode ```\nmore", []),
        ("```py\nx\n```\n<svg>s</svg>", [("code_block", "x", "py"), ("svg", "<svg>s</svg>", None)]),
        ("```html\n<svg>inside</svg>\n```", [("html", "<svg>inside</svg>", None)]),
        ("<svg>a</svg> then <svg>never closed", [("svg", "<svg>a</svg>", None)]),
        ("<svg>first</svg>\n```latex\nx\n```", [("latex", "x", None), ("svg", "<svg>first</svg>", None)]),
        ("```json\n{}\n```", [("code_block", "{}", "json")]),
        ("```é\ncafé\n```", [("code_block", "café", "é")]),
    ],
)
def test_extract_inline_artifacts(text, expected):
    assert extracted(text) == expected


def test_extract_inline_artifacts_function_shape():
    assert extract_inline_artifacts.__text_signature__ == "(content)"
    result = extract_inline_artifacts("```svg\n<svg/>\n```")
    assert isinstance(result, list) and result[0].title is None
    with pytest.raises(TypeError, match="^argument 'content': "):
        extract_inline_artifacts(None)
    assert "extract_inline_artifacts" in travik.__all__


def test_extract_inline_artifacts_long_texts():
    # Unclosed fences used to rescan the rest of the text each; these took 24 s and 8 s. Texts past 64 KiB are
    # scanned without the interpreter lock, with the same results.
    started = time.monotonic()
    assert extract_inline_artifacts("x```\n" * 80000) == []
    assert extract_inline_artifacts("`" * 1_000_000) == []
    assert time.monotonic() - started < 10  # only "finishes": the linear scan takes milliseconds
    body = "x = 1\n" * 20000
    long_text = "<svg>a</svg>\n```py\n" + body + "```\n" + "```md\nnever closed " * 5000
    assert extracted(long_text) == [("code_block", body[:-1], "py"), ("svg", "<svg>a</svg>", None)]
