"""The peer wire classes, PeerError, resolve_peer_token and the TLS loaders."""
import os
import uuid

import pytest

import travik
from travik import (DerefRequest, DerefResponse, PeerError, PeerRemoteRefDescriptor, ReleaseRequest, ReleaseResponse,
                    SubWorkflowRequest, SubWorkflowResponse)

KEY = "00112233-4455-6677-8899-aabbccddeeff"


def test_peer_error_is_a_travik_error():
    assert issubclass(PeerError, travik.TravikError)
    assert PeerError.__name__ == "PeerException" and PeerError.__module__ == "travik"
    assert travik.ENVELOPE_VERSION == 1 and travik.PEER_TOKEN_ENV == "TRAVIK_PEER_TOKEN"


def test_request_defaults_and_fields():
    request = SubWorkflowRequest("wf")
    assert (request.envelope_version, request.workflow_name, request.step_ids, request.timeout_secs) == (1, "wf", [], None)
    assert request.input_value() == {}
    nested = {"a": [1, 2.5, None, True], "b": {"c": "d"}}
    full = SubWorkflowRequest(workflow_name="w", step_ids=("x", "y"), input=nested, timeout_secs=30)
    assert full.step_ids == ["x", "y"] and full.timeout_secs == 30 and full.input_value() == nested
    full.step_ids.append("z")  # a new list on every read
    assert full.step_ids == ["x", "y"]
    with pytest.raises(AttributeError):
        full.workflow_name = "other"


@pytest.mark.parametrize("kwargs,error,name", [
    ({"workflow_name": 1}, TypeError, "workflow_name"),
    ({"workflow_name": "w", "step_ids": "ab"}, TypeError, None),
    ({"workflow_name": "w", "input": [1]}, TypeError, "input"),
    ({"workflow_name": "w", "timeout_secs": -1}, OverflowError, None),
    ({"workflow_name": "w", "timeout_secs": "5"}, TypeError, "timeout_secs"),
])
def test_request_argument_errors(kwargs, error, name):
    with pytest.raises(error) as info:
        SubWorkflowRequest(**kwargs)
    if name:
        assert f"'{name}'" in str(info.value)


def test_reprs():
    assert repr(SubWorkflowRequest('a"b', ["s", "t"], timeout_secs=30)) == \
        'SubWorkflowRequest(workflow_name="a\\"b", steps=2, timeout_secs=Some(30))'
    assert repr(SubWorkflowRequest("w")) == 'SubWorkflowRequest(workflow_name="w", steps=0, timeout_secs=None)'
    assert repr(DerefRequest(KEY.upper())) == f"DerefRequest(ref_uuid={KEY})"
    assert repr(ReleaseRequest(KEY)) == f"ReleaseRequest(ref_uuid={KEY})"
    assert repr(DerefResponse(b"")) == "DerefResponse(payload_len=0)"
    assert repr(DerefResponse([1, 2, 3])) == "DerefResponse(payload_len=3)"
    assert repr(ReleaseResponse(True)) == "ReleaseResponse(released=true)"
    assert repr(ReleaseResponse(False)) == "ReleaseResponse(released=false)"
    assert repr(PeerRemoteRefDescriptor("n\t1", "Doc", 5)) == \
        'PeerRemoteRefDescriptor(origin_node_id="n\\t1", type_tag="Doc", created_at_epoch_ms=5)'


@pytest.mark.parametrize("cls", [DerefRequest, ReleaseRequest])
def test_key_requests(cls):
    forms = [KEY, KEY.upper(), KEY.replace("-", ""), "{" + KEY + "}", "urn:uuid:" + KEY]
    assert {cls(form).ref_uuid for form in forms} == {KEY}
    assert cls(KEY).envelope_version == 1
    with pytest.raises(PeerError) as info:
        cls("not-a-uuid")
    assert str(info.value).startswith("invalid UUID: ")
    with pytest.raises(TypeError, match="ref_uuid"):
        cls(uuid.UUID(KEY))


def test_responses_and_descriptor():
    response = DerefResponse(bytearray(b"\x00ab"))
    assert response.payload == b"\x00ab" and response.envelope_version == 1
    with pytest.raises(TypeError, match="payload"):
        DerefResponse("text")
    assert ReleaseResponse(released=True).released is True
    with pytest.raises(TypeError, match="released"):
        ReleaseResponse(1)
    descriptor = PeerRemoteRefDescriptor("node", "Doc", 2**64 - 1)
    assert (descriptor.origin_node_id, descriptor.type_tag, descriptor.created_at_epoch_ms) == ("node", "Doc", 2**64 - 1)
    assert not hasattr(descriptor, "envelope_version")
    with pytest.raises(OverflowError):
        PeerRemoteRefDescriptor("n", "t", 2**64)
    with pytest.raises(TypeError, match="type_tag"):
        PeerRemoteRefDescriptor("n", None, 1)


def test_class_documentation():
    assert SubWorkflowRequest.__doc__ == "Request to invoke a sub-workflow on a remote peer."
    assert SubWorkflowResponse.__doc__ == "Result of a remote sub-workflow invocation."
    assert ReleaseResponse.__doc__ == "Acknowledgement for a [`PyReleaseRequest`]."
    assert DerefRequest.ref_uuid.__doc__ == "UUID of the registry entry on the origin node, as a string."
    assert PeerRemoteRefDescriptor.type_tag.__doc__ == "Type tag mirroring `SessionRefSerializable::travik_type_tag`."
    import inspect
    assert str(inspect.signature(SubWorkflowRequest)) == "(workflow_name, step_ids=None, input=None, timeout_secs=None)"


def test_response_has_no_constructor():
    with pytest.raises(TypeError):
        SubWorkflowResponse()


@pytest.mark.parametrize("value,expected", [(None, None), ("", None), ("  tok  ", "  tok  ")])
def test_resolve_peer_token(monkeypatch, value, expected):
    if value is None:
        monkeypatch.delenv("TRAVIK_PEER_TOKEN", raising=False)
    else:
        monkeypatch.setenv("TRAVIK_PEER_TOKEN", value)
    assert travik.resolve_peer_token() == expected


@pytest.mark.parametrize("loader,role", [(travik.load_server_tls, "server"), (travik.load_client_tls, "client")])
def test_tls_loaders(tmp_path, test_certs, loader, role):
    assert loader(test_certs["cert"], test_certs["key"], test_certs["ca"]) is None
    for name in ("a", "b", "c"):
        (tmp_path / name).write_bytes(b"no PEM here" if name != "c" else b"")
    assert loader(tmp_path / "a", str(tmp_path / "b"), tmp_path / "c") is None  # contents are not parsed

    missing = tmp_path / "missing.pem"
    reason = os.strerror(2)
    with pytest.raises(PeerError) as info:
        loader(test_certs["cert"], missing, test_certs["ca"])
    assert str(info.value).startswith(f"TLS configuration error: failed to read {role} key {missing}: ")
    assert reason in str(info.value)
    with pytest.raises(PeerError) as info:
        loader(missing, missing, missing)
    assert str(info.value).startswith(f"TLS configuration error: failed to read {role} cert {missing}: ")
    with pytest.raises(PeerError) as info:
        loader(test_certs["cert"], test_certs["key"], missing)
    assert str(info.value).startswith(f"TLS configuration error: failed to read CA cert {missing}: ")
    with pytest.raises(TypeError, match="key_pem_path"):
        loader(test_certs["cert"], 5, test_certs["ca"])
