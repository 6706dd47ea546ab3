"""TypedTool and typed_tool_simple: pydantic-model tools and their generated handler wrapper."""
import asyncio
import gc
import inspect

import pytest

pydantic = pytest.importorskip("pydantic")

import travik  # noqa: E402
from travik import TypedTool  # noqa: E402


class AddArgs(pydantic.BaseModel):
    a: int
    b: int = 0


class Sum(pydantic.BaseModel):
    total: int


def add(args):
    return Sum(total=args.a + args.b)


async def add_async(args):
    return {"total": args.a + args.b}


def make(handler=add, **kwargs):
    return TypedTool(name="add", description="Add numbers.", args_model=AddArgs, handler=handler, **kwargs)


def test_shell():
    assert TypedTool.__text_signature__ == "(*, name, description, args_model, handler, is_exit=False)"
    assert TypedTool.__doc__.startswith("A typed Python tool whose parameter schema comes from a Pydantic model.")
    assert TypedTool.is_exit.__doc__ == "Whether this tool is an exit tool."
    for name in ("name", "description", "parameters", "handler"):
        assert getattr(TypedTool, name).__doc__ is None, name
    with pytest.raises(TypeError):
        type("Sub", (TypedTool,), {})


def test_plain_handler():
    tool = make()
    assert (tool.name, tool.description, tool.is_exit, repr(tool)) == ("add", "Add numbers.", False, 'TypedTool(name="add")')
    assert tool.parameters == AddArgs.model_json_schema()
    assert tool.parameters is not tool.parameters
    wrapper = tool.handler
    assert wrapper is tool.handler and wrapper is not add
    assert not inspect.iscoroutinefunction(wrapper)
    assert wrapper.__name__ == "_wrapper"
    assert wrapper.__code__.co_filename == "<string>"
    assert wrapper.__globals__["_handler"] is add and wrapper.__globals__["_args_model"] is AddArgs
    assert wrapper({"a": 1, "b": 2}) == {"total": 3}  # a model result becomes its model_dump()


def test_async_handler():
    tool = make(add_async)
    assert inspect.iscoroutinefunction(tool.handler)
    assert asyncio.run(tool.handler({"a": 2})) == {"total": 2}


def test_empty_arguments_build_the_model_without_arguments():
    class Optional(pydantic.BaseModel):
        x: int = 7

    tool = TypedTool(name="o", description="", args_model=Optional, handler=lambda m: m.x)
    assert tool.handler(None) == 7 and tool.handler({}) == 7
    with pytest.raises(pydantic.ValidationError):
        make().handler(None)  # `a` is required


def test_dict_result_is_returned_unchanged():
    result = {"k": 1}
    tool = make(lambda _args: result)
    assert tool.handler({"a": 1}) is result


def test_exit_tool_copies_and_shares_the_wrapper():
    tool = make()
    exit_tool = tool.exit_tool(True)
    assert (tool.is_exit, exit_tool.is_exit) == (False, True)
    assert exit_tool.handler is tool.handler
    assert exit_tool.exit_tool(exit=False).is_exit is False
    assert make(is_exit=True).is_exit is True


def test_schema_is_taken_once():
    class Late(pydantic.BaseModel):
        x: int

    tool = TypedTool(name="late", description="", args_model=Late, handler=lambda m: m)
    Late.model_json_schema = classmethod(lambda cls: {"changed": True})
    assert "changed" not in tool.parameters


@pytest.mark.parametrize(
    "kwargs, error, text",
    [
        ({"args_model": 5}, TypeError, "argument 'args_model': 'int' object is not an instance of 'type'"),
        ({"args_model": AddArgs(a=1)}, TypeError, "argument 'args_model': 'AddArgs' object is not an instance of 'type'"),
        ({"name": 1}, TypeError, "argument 'name': 'int' object is not an instance of 'str'"),
        ({"is_exit": 1}, TypeError, "argument 'is_exit': 'int' object cannot be converted to 'PyBool'"),
        ({"args_model": int}, AttributeError, None),
    ],
)
def test_construction_errors(kwargs, error, text):
    arguments = {"name": "t", "description": "d", "args_model": AddArgs, "handler": add, **kwargs}
    with pytest.raises(error) as info:
        TypedTool(**arguments)
    if text is not None:
        assert str(info.value) == text


def test_exit_tool_flag_must_be_bool():
    with pytest.raises(TypeError) as info:
        make().exit_tool("yes")
    assert str(info.value) == "argument 'exit': 'str' object cannot be converted to 'PyBool'"


def test_tools_are_collected():
    # The wrapper's globals reach the handler's module; the tool still goes away once unreferenced.
    import weakref

    tool = make()
    ref = weakref.ref(tool.handler)
    del tool
    gc.collect()
    assert ref() is None


def test_tool_defs():
    tool = make(is_exit=True)
    tool_def = tool.as_tool_def()
    assert (tool_def.name, tool_def.is_exit, tool_def.handler) == ("add", True, tool.handler)
    simple = travik.typed_tool_simple(name="add", description="d", args_model=AddArgs, handler=add)
    assert type(simple).__name__ == "ToolDef"
