"""The enum-like classes: shared members, "Name.Member" reprs, int(), no hash, the refused constructor and
equality with members and integer-like objects under each class's rule."""
import pytest

import travik


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class FailingIndex:
    def __index__(self):
        raise ValueError("no index")


# (class, member names in value order, own constructor text, what a failing __index__ does, Index(v) == member)
CASES = [
    (travik.ProgressKind, ["Pipeline", "Workflow", "SubWorkflow", "Stage"], True, "raises", True),
    (travik.StageKind, ["Sequential", "Parallel"], True, "raises", True),
    (travik.JoinStrategy, ["WaitAll", "FirstCompletes"], True, "raises", True),
    (travik.RefLifetime, ["UntilContextDrop", "UntilExplicitDrop", "UntilSnapshot", "UntilParentFinish"], False,
     "raises", True),
    (travik.SessionPausePolicy, ["PickleOrError", "PickleOrSerialize", "WarnDrop", "HardError"], False, "raises",
     True),
    (travik.TemplateRole, ["System", "User", "Assistant"], False, "unequal", True),
    (travik.PauseReason, ["Manual", "InputRequired"], False, "unequal", True),
    (travik.ContentKind, ["Image", "Audio", "Video", "Document", "ThreeDModel", "Cad", "Archive", "Font", "Code",
                          "Data", "Other"], False, "unequal", True),
    (travik.CacheStrategy, ["Off", "ContentHash", "AnthropicEphemeral", "Auto"], True, "unequal", False),
    (travik.AuthMethod, ["Bearer", "ApiKeyHeader", "AzureApiKey", "KeyPrefix"], True, "unequal", True),
]


@pytest.mark.parametrize("cls, names, own_constructor_text, failing_index, index_equal", CASES,
                         ids=[case[0].__name__ for case in CASES])
def test_enum_class_members_and_equality(cls, names, own_constructor_text, failing_index, index_equal):
    for value, name in enumerate(names):
        member = getattr(cls, name)
        assert member is getattr(cls, name)
        assert int(member) == value
        if cls is not travik.ContentKind:  # its repr spells the wire name
            assert repr(member) == f"{cls.__name__}.{name}"
        assert member == value and not (member != value) and value == member
        assert member != value + 1 and member != -1 and member != 2**70
        assert (member == Index(value)) is index_equal and (member != Index(value)) is not index_equal
        assert member != "x" and member != 1.5
        for other_value, other_name in enumerate(names):
            assert (member == getattr(cls, other_name)) is (value == other_value)
        with pytest.raises(TypeError, match="unhashable"):
            hash(member)
        if failing_index == "raises":
            with pytest.raises(ValueError, match="no index"):
                member == FailingIndex()  # noqa: B015
        else:
            assert member != FailingIndex()
    with pytest.raises(TypeError) as refused:
        cls()
    if own_constructor_text:
        assert str(refused.value) == f"No constructor defined for {cls.__name__}"
    assert cls.__module__ == "builtins"


def test_members_reached_through_records_are_the_shared_ones():
    assert travik.ProgressEvent(kind=travik.ProgressKind.Stage, current=1, label="x").kind is travik.ProgressKind.Stage
    assert travik.ParallelStage("p", []).join_strategy is travik.JoinStrategy.WaitAll
    assert travik.PromptTemplate("x", role=travik.TemplateRole.System).role is travik.TemplateRole.System
    assert travik.CacheConfig(strategy=travik.CacheStrategy.Auto).strategy is travik.CacheStrategy.Auto
    assert travik.ContentHandle("i", travik.ContentKind.Cad).kind is travik.ContentKind.Cad
    assert travik.ContentKind._members[3] is travik.ContentKind.Document


@pytest.mark.parametrize("member", [travik.TemplateRole.User, travik.SessionPausePolicy.PickleOrError,
                                    travik.StageKind.Sequential, travik.ProgressKind.Stage])
def test_members_compare_unequal_to_none(member):
    assert (member == None) is False  # noqa: E711
    assert (member != None) is True  # noqa: E711
