#!/usr/bin/env python3
"""Dumps what Python callers can see of the module's classes, one line per fact, so that two builds can be
compared with diff: docs, text signatures, attribute order and kinds, receiver and setter errors, the error a
constructor gives for no arguments and for every argument bad at once, reprs of instances built without
arguments, copy and pickle behaviour and GC flags.

    PYTHONPATH=build/dev/python python3 scripts/class-surface.py [Name ...] > new.txt
"""

import copy
import gc
import inspect
import pickle
import re
import sys

import travik


def outcome(call):
    try:
        value = call()
    except BaseException as error:  # noqa: BLE001 - the error itself is the surface
        return f"raises {type(error).__name__}: {error}"
    try:
        return f"returns {value!r}"[:300]
    except BaseException as error:  # noqa: BLE001
        return f"returns unrepresentable ({type(error).__name__}: {error})"


def signature_of(obj):
    try:
        return str(inspect.signature(obj))
    except (TypeError, ValueError) as error:
        return f"<none: {type(error).__name__}>"


def dump_attribute(out, cls, name, attr):
    kind = type(attr).__name__
    out.append(f"  {name}: {kind} doc={getattr(attr, '__doc__', None)!r}")
    if isinstance(attr, property):
        out.append(f"    fget doc={getattr(attr.fget, '__doc__', None)!r}")
        out.append(f"    fget(None) {outcome(lambda: attr.fget(None))}")
        out.append(f"    fget(1) {outcome(lambda: attr.fget(1))}")
        out.append(f"    fset {attr.fset is not None} fdel {attr.fdel is not None}")
        if attr.fset is not None:
            out.append(f"    fset(None, 1) {outcome(lambda: attr.fset(None, 1))}")
            out.append(f"    fset sig {signature_of(attr.fset)}")
    elif callable(attr):
        out.append(f"    sig {signature_of(attr)} text_signature={getattr(attr, '__text_signature__', None)!r}")
        if name not in ("__new__", "__init_subclass__", "__subclasshook__"):
            out.append(f"    call(None) {outcome(lambda: attr(None))}")


def instance_facts(out, cls, obj):
    out.append(f"  repr {outcome(lambda: repr(obj))}")
    out.append(f"  str {outcome(lambda: str(obj))}")
    for name, attr in cls.__dict__.items():
        if isinstance(attr, property):
            out.append(f"  .{name} {outcome(lambda: getattr(obj, name))}")
            if attr.fset is not None:
                out.append(f"  .{name} = object() {outcome(lambda: setattr(obj, name, object()))}")
                out.append(f"  .{name} = None {outcome(lambda: setattr(obj, name, None))}")
                out.append(f"  del .{name} {outcome(lambda: delattr(obj, name))}")
    out.append(f"  copy {outcome(lambda: type(copy.copy(obj)).__name__)}")
    out.append(f"  pickle {outcome(lambda: type(pickle.loads(pickle.dumps(obj))).__name__)}")
    out.append(f"  gc tracked {gc.is_tracked(obj)}")


UUID = "67e55044-10b1-426f-9247-bb680e5fe0c8"

# Instances of classes that need arguments, so that their reprs, attributes and pickling are compared too.
SAMPLES = {
    "UsageEvent": lambda t: t.UsageEvent(provider="p", model="m", prompt_tokens=3, cost_usd=0.5, run_id=UUID),
    "ProgressEvent": lambda t: t.ProgressEvent(kind=t.ProgressKind.Stage, current=1, total=4, percent=0.1,
                                               label="x", run_id=UUID),
    "WorkflowHistory": lambda t: t.WorkflowHistory(UUID, "n"),
    "HistoryEventKind": lambda t: t.HistoryEventKind.llm_call_completed("p", "m", 1, 2, 3, 4),
    "StepOutput": lambda t: t.StepOutput.multiple([t.Event("A", x=1)]),
    "StateValue": lambda t: t.StateValue.bytes(b"ab"),
    "EventEnvelope": lambda t: t.EventEnvelope(t.Event("A", x=1), source_step="s"),
    "RemoteWorkflowRequest": lambda t: t.RemoteWorkflowRequest("w", ["a"], {"x": 1}, 5),
    "RemoteWorkflowResponse": lambda t: t.RemoteWorkflowResponse(result={"a": 1}, error="e"),
    "RemoteRefDescriptor": lambda t: t.RemoteRefDescriptor("n", "t", 5),
    "RegistryKey": lambda t: t.RegistryKey(UUID),
    "ContentHandle": lambda t: t.ContentHandle("id", t.ContentKind.Image, mime_type="image/png", byte_size=3),
    "WorkflowResult": lambda t: t.WorkflowResult(t.StopEvent(result=1), cost_total_usd=0.5),
    "Modality": lambda t: t.Modality.custom("c"),
}


def dump_class(out, name, cls):
    out.append(f"class {name}")
    out.append(f"  module {cls.__module__!r} doc {cls.__doc__!r}")
    out.append(f"  text_signature {getattr(cls, '__text_signature__', None)!r}")
    out.append(f"  flags gc={bool(cls.__flags__ & (1 << 14))} base={bool(cls.__flags__ & (1 << 10))}")
    out.append(f"  mro {[c.__name__ for c in cls.__mro__]}")
    for attr_name, attr in cls.__dict__.items():
        dump_attribute(out, cls, attr_name, attr)
    out.append(f"  cls() {outcome(cls)}")
    parameters = []
    try:
        parameters = list(inspect.signature(cls).parameters.values())
    except (TypeError, ValueError):
        pass
    if parameters:
        bad = object()
        args = [bad for p in parameters if p.kind == p.POSITIONAL_ONLY or p.kind == p.POSITIONAL_OR_KEYWORD]
        kwargs = {p.name: bad for p in parameters if p.kind == p.KEYWORD_ONLY}
        out.append(f"  cls(all bad) {outcome(lambda: cls(*args, **kwargs))}")
        nones = [None] * len(args)
        out.append(f"  cls(all None) {outcome(lambda: cls(*nones, **{k: None for k in kwargs}))}")
    try:
        obj = SAMPLES[name](travik) if name in SAMPLES else cls()
    except BaseException as error:  # noqa: BLE001
        out.append(f"  sample {type(error).__name__}: {error}")
        return
    instance_facts(out, cls, obj)


def main():
    wanted = set(sys.argv[1:])
    out = []
    for name in sorted(travik.__all__):
        cls = getattr(travik, name, None)
        if not isinstance(cls, type) or (wanted and name not in wanted):
            continue
        dump_class(out, name, cls)
    print(re.sub(r"0x[0-9a-f]{6,}", "0x…", "\n".join(out)))


if __name__ == "__main__":
    main()
