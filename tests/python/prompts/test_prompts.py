"""PromptTemplate, TemplateRole, PromptRegistry, PromptFile and prompt files (YAML and JSON) from Python."""
import json
import os
import pathlib
import subprocess
import sys

import pytest

from travik import PromptError, PromptFile, PromptRegistry, PromptTemplate, TemplateRole, TravikError

GREET_YAML = ("prompts:\n"
              "- name: greet\n"
              "  version: '1.0'\n"
              "  role: user\n"
              "  template: Hello {{name}}!\n"
              "  description: null\n"
              "  metadata: {}\n")


# Templates and roles

def test_template_defaults_and_render():
    t = PromptTemplate("Hello {{name}}!")
    assert (t.name, t.version, t.description, t.variables, t.template) == (
        "unnamed", "1.0", None, ["name"], "Hello {{name}}!")
    assert t.role is TemplateRole.User
    msg = t.render(name="Alice")
    assert msg.content == "Hello Alice!" and str(msg.role).lower().endswith("user")
    assert repr(PromptTemplate("x", name="greet")) == "PromptTemplate(name='greet', role='user', version='1.0')"
    assert t.variables is not t.variables


@pytest.mark.parametrize("text, variables, values, rendered", [
    ("{{b}} {{a}} {{b}}", ["a", "b"], {"a": "1", "b": "2"}, "2 1 2"),
    ("{{ name }} {{a-b}} {{}}", [], {}, "{{ name }} {{a-b}} {{}}"),
    ("plain", [], {"extra": "ignored"}, "plain"),
    ("{{ünï}}", ["ünï"], {"ünï": "ok"}, "ok"),
    # One pass: inserted text is never searched for placeholders again.
    ("{{a}}{{b}}", ["a", "b"], {"a": "{{b}}", "b": "x"}, "{{b}}x"),
    ("{{a}}{{b}}", ["a", "b"], {"a": "x", "b": "{{a}}"}, "x{{a}}"),
    ("{{a}}", ["a"], {"a": "{{secret}}", "secret": "s3cr3t"}, "{{secret}}"),
])
def test_render_table(text, variables, values, rendered):
    t = PromptTemplate(text)
    assert t.variables == variables and t.render(**values).content == rendered


@pytest.mark.parametrize("values, missing", [({}, "a"), ({"b": "x"}, "a"), ({"a": "x"}, "b")])
def test_missing_variable(values, missing):
    with pytest.raises(PromptError, match=f"^missing variable '{missing}' in template 'unnamed'$"):
        PromptTemplate("{{a}} {{b}}").render(**values)


@pytest.mark.parametrize("value, type_name", [(3, "int"), (None, "NoneType"), (b"x", "bytes")])
def test_non_text_values(value, type_name):
    with pytest.raises(TypeError, match=f"^variable 'a' must be a string, got {type_name}$"):
        PromptTemplate("{{a}}").render(a=value)


def test_roles():
    assert [int(r) for r in (TemplateRole.System, TemplateRole.User, TemplateRole.Assistant)] == [0, 1, 2]
    assert repr(TemplateRole.Assistant) == "TemplateRole.Assistant"
    assert TemplateRole.System == 0 and TemplateRole.User == 1 and TemplateRole.User != "user"
    assert TemplateRole.User != TemplateRole.System and TemplateRole.User == TemplateRole.User
    with pytest.raises(TypeError):
        hash(TemplateRole.User)
    with pytest.raises(TypeError):
        TemplateRole()
    msg = PromptTemplate("Be brief.", role=TemplateRole.System).render()
    assert str(msg.role).lower().endswith("system")
    with pytest.raises(TypeError, match="argument 'role'"):
        PromptTemplate("x", role="system")
    assert issubclass(PromptError, TravikError) and PromptError.__name__ == "PromptException"


@pytest.mark.parametrize("kwargs, name", [(dict(template=1), "template"), (dict(template="x", name=1), "name"),
                                          (dict(template="x", version=2), "version")])
def test_template_argument_errors(kwargs, name):
    with pytest.raises(TypeError, match=f"argument '{name}'"):
        PromptTemplate(**kwargs)


# Registry

def test_registry_versions_and_lookup():
    r = PromptRegistry()
    r.register("greet", PromptTemplate("v2 {{name}}", version="2.0"))
    r.register("greet", PromptTemplate("v1 {{name}}", version="1.0"))
    assert r.render("greet", name="A").content == "v2 A"
    kept = r.get("greet")
    r.register("greet", PromptTemplate("v2 again", version="2.0"))
    assert kept.template == "v2 {{name}}" and r.get("greet").template == "v2 again"
    # Dotted numeric versions compare by number.
    r.register("n", PromptTemplate("1.9", version="1.9"))
    r.register("n", PromptTemplate("1.10", version="1.10"))
    assert r.get("n").template == "1.10"
    unnamed = PromptTemplate("x")
    r.register("named", unnamed)
    assert r.get("named").name == "named" and unnamed.name == "unnamed"
    assert r.get("nothing") is None


def test_registry_list_repr_and_errors():
    r = PromptRegistry()
    for name in ("b", "A", "a"):
        r.register(name, PromptTemplate("x", version="1"))
        r.register(name, PromptTemplate("x", version="2"))
    assert r.list() == ["A", "a", "b"] and repr(r) == "PromptRegistry(templates=3)"
    with pytest.raises(PromptError, match="^prompt 'zzz' not found$"):
        r.render("zzz")
    with pytest.raises(TypeError, match="variable 'v' must be a string"):
        r.render("zzz", v=1)
    r.register("greet", PromptTemplate("{{name}} {{x}}"))
    assert r.render("greet", name="n", x="y").content == "n y"  # `name` is also a variable name
    with pytest.raises(PromptError, match="^missing variable 'x' in template 'greet'$"):
        r.render("greet", name="n")


# Files

@pytest.mark.parametrize("file_name, text, check", [
    ("a.yaml", GREET_YAML, lambda r: r.get("greet").version == "1.0"),
    ("a.yml", "prompts:\n- name: g\n  role: assistant\n  template: Hi\n",
     lambda r: r.get("g").version == "1.0" and r.get("g").role is TemplateRole.Assistant),
    ("a.yaml", "prompts:\n- name: g\n  version: 2\n  role: user\n  template: Hi\n", lambda r: r.get("g").version == "2"),
    ("a.yaml", "prompts:\n- {name: g, role: !user , template: Hi}\n", lambda r: r.get("g").role is TemplateRole.User),
    ("a.yaml", "prompts:\n- name: g\n  role: user\n  template: '{{x}}'\n  variables: [nope]\n",
     lambda r: r.get("g").variables == ["x"]),
    ("a.yaml", "prompts:\n- {name: g, version: '1', role: user, template: first}\n"
               "- {name: g, version: '1', role: user, template: second}\n", lambda r: r.get("g").template == "second"),
    ("a.yaml", "prompts:\n- {name: a, role: user, template: &t Hi, metadata: &m {k: v}}\n"
               "- {name: b, role: user, template: *t, metadata: *m}\n",
     lambda r: r.get("b").template == "Hi"),
    ("a.json", '{"prompts": [{"name": "g", "role": "system", "template": "Hi {{x}}", "metadata": {"k": "v"}}]}',
     lambda r: r.get("g").role is TemplateRole.System and r.get("g").variables == ["x"]),
    ("a.json", '[[["g", "3", "user", "Hi", null, {}]]]', lambda r: r.get("g").version == "3"),
    ("a.json", '{"prompts": [{"name": "g", "role": {"user": null}, "template": "Hi"}]}',
     lambda r: r.get("g").role is TemplateRole.User),
])
def test_from_file_reads(tmp_path, file_name, text, check):
    path = tmp_path / file_name
    path.write_text(text)
    assert check(PromptRegistry.from_file(path))


@pytest.mark.parametrize("file_name, text, expected", [
    ("a.yaml", "prompts:\n- name: g\n  template: Hi\n", r"^YAML parse error: .*missing field `role`"),
    ("a.yaml", "prompts:\n- name: g\n  role: User\n  template: Hi\n",
     r"^YAML parse error: .*unknown variant `User`, expected one of `system`, `user`, `assistant`"),
    ("a.yaml", "other: 1\n", r"^YAML parse error: .*missing field `prompts`"),
    ("a.yaml", "", r"^YAML parse error: .*missing field `prompts`"),
    ("a.json", '{"prompts": [{"name": "g", "version": 2, "role": "user", "template": "Hi"}]}', r"^JSON parse error: "),
    ("a.json", '{"prompts": [], "prompts": []}', r"^JSON parse error: .*duplicate field `prompts`"),
    ("a.json", '[[["g", "1"]]]', r"^JSON parse error: .*invalid length 2, expected struct PromptTemplate with 6 elements"),
    ("a.json", '[[["g"]]]', r"^JSON parse error: invalid length 1, expected struct PromptTemplate with 6 elements"),
    ("a.txt", "prompts: []\n", r"^validation error: unsupported file extension: .*a\.txt$"),
    ("a.YAML", "prompts: []\n", r"^validation error: unsupported file extension: .*a\.YAML$"),
])
def test_from_file_errors(tmp_path, file_name, text, expected):
    path = tmp_path / file_name
    path.write_text(text)
    with pytest.raises(PromptError, match=expected):
        PromptRegistry.from_file(str(path))


def test_missing_file_is_an_io_error(tmp_path):
    with pytest.raises(PromptError, match="^IO error: "):
        PromptRegistry.from_file(tmp_path / "missing.txt")


def test_to_file_yaml_layout_and_round_trip(tmp_path):
    r = PromptRegistry()
    r.register("greet", PromptTemplate("Hello {{name}}!"))
    r.to_file(tmp_path / "out.yml")
    assert (tmp_path / "out.yml").read_text() == GREET_YAML
    r.register("multi", PromptTemplate("line one\nline two", version="true", description="d",
                                       role=TemplateRole.Assistant))
    for name in ("all.yaml", "all.json"):
        r.to_file(str(tmp_path / name))
        back = PromptRegistry.from_file(tmp_path / name)
        for key in ("greet", "multi"):
            a, b = r.get(key), back.get(key)
            assert (a.template, a.version, a.role, a.description) == (b.template, b.version, b.role, b.description)
    assert "line one\n" in (tmp_path / "all.yaml").read_text() and "|" in (tmp_path / "all.yaml").read_text()


def test_to_file_json_and_bad_extension(tmp_path):
    PromptRegistry().to_file(tmp_path / "empty.json")
    assert json.loads((tmp_path / "empty.json").read_text()) == {"prompts": []}
    assert (tmp_path / "empty.json").read_text() == '{\n  "prompts": []\n}'
    with pytest.raises(PromptError, match="^validation error: unsupported file extension: "):
        PromptRegistry().to_file(tmp_path / "out.txt")
    assert not (tmp_path / "out.txt").exists()


# Each level a list of nine aliases of the level before: 9 ** (levels + 1) values from under 600 bytes.
def alias_bomb(levels):
    lines = ["prompts:", "- name: bomb", "  role: user", "  template: hi", "  metadata:",
             "    l0: &l0 [x, x, x, x, x, x, x, x, x]"]
    lines += [f"    l{k}: &l{k} [" + ", ".join([f"*l{k - 1}"] * 9) + "]" for k in range(1, levels + 1)]
    return "\n".join(lines) + "\n"


def test_nested_aliases_are_refused_before_they_expand(tmp_path):
    path = tmp_path / "bomb.yaml"
    path.write_text(alias_bomb(8))  # 3.9e8 values, about 17 GB once expanded
    # In a child held to 3 GB and 60 s of processor time, so that a regression cannot take the machine.
    child = ("import resource, sys, travik\n"
             "resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))\n"
             "resource.setrlimit(resource.RLIMIT_CPU, (60, 60))\n"
             "try:\n    travik.PromptRegistry.from_file(sys.argv[1])\n"
             "except travik.PromptError as error:\n    print(error)\n")
    run = subprocess.run([sys.executable, "-c", child, str(path)], capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    assert run.stdout == "YAML parse error: the document's aliases expand it past 1049708 nodes and bytes\n"


# The file is a pipe that another Python thread fills while the registry reads it: the read can end only once
# that thread has written everything, which it cannot do while the reader holds the interpreter lock.
@pytest.mark.parametrize("load", ["from_file", "from_dir"])
def test_reading_a_file_lets_other_threads_run(tmp_path, load):
    child = ("import os, sys, threading, travik\n"
             "path, load = sys.argv[1], sys.argv[2]\n"
             "os.mkfifo(path)\n"
             "text = 'prompts:\\n' + ''.join(f'- {{name: p{k}, role: user, template: \"{{{{x}}}} {k}\"}}\\n'\n"
             "                               for k in range(20000))\n"
             "written = []\n"
             "def fill():\n"
             "    with open(path, 'w') as pipe:\n"
             "        for start in range(0, len(text), 1 << 16):\n"
             "            pipe.write(text[start:start + (1 << 16)])\n"
             "            pipe.flush()\n"
             "            written.append(start)\n"
             "filler = threading.Thread(target=fill)\n"
             "filler.start()\n"
             "registry = getattr(travik.PromptRegistry, load)(path if load == 'from_file' else os.path.dirname(path))\n"
             "filler.join()\n"
             "print(len(registry.list()), len(written))\n")
    try:
        run = subprocess.run([sys.executable, "-c", child, str(tmp_path / "big.yaml"), load], capture_output=True,
                             text=True, timeout=300)
    except subprocess.TimeoutExpired:
        pytest.fail("the registry read the file holding the interpreter lock: the filling thread never ran")
    assert run.returncode == 0, run.stderr
    assert run.stdout.split() == ["20000", "17"]


def test_from_dir(tmp_path):
    (tmp_path / "a.yaml").write_text("prompts:\n- {name: a, role: user, template: A}\n")
    (tmp_path / "b.json").write_text('{"prompts": [{"name": "b", "role": "user", "template": "B"}]}')
    (tmp_path / "notes.txt").write_text("not a prompt file")
    (tmp_path / ".yaml").write_text("broken: [")
    (tmp_path / "sub").mkdir()
    (tmp_path / "sub" / "c.yaml").write_text("prompts:\n- {name: c, role: user, template: C}\n")
    assert PromptRegistry.from_dir(tmp_path).list() == ["a", "b"]
    assert PromptRegistry.from_dir(os.fsencode(tmp_path)).list() == ["a", "b"]
    assert PromptRegistry.from_dir(tmp_path / "sub").list() == ["c"]
    (tmp_path / "bad.yml").write_text("prompts: [")
    with pytest.raises(PromptError, match="^YAML parse error: "):
        PromptRegistry.from_dir(tmp_path)
    with pytest.raises(PromptError, match="^IO error: "):
        PromptRegistry.from_dir(tmp_path / "missing")


def test_from_dir_refuses_links_out_of_the_directory(tmp_path):
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "secret.yaml").write_text("prompts:\n- {name: secret, role: user, template: S}\n")
    inside = tmp_path / "prompts"
    inside.mkdir()
    (inside / "ok.yaml").write_text("prompts:\n- {name: ok, role: user, template: O}\n")
    (inside / "link.yaml").symlink_to(outside / "secret.yaml")
    with pytest.raises(PromptError, match="^validation error: "):
        PromptRegistry.from_dir(inside)


def test_prompt_file():
    f = PromptFile([PromptTemplate("Hi", name="a"), PromptTemplate("Bye {{x}}", name="b")])
    assert repr(f) == "PromptFile(prompts=2)" and [t.name for t in f.prompts] == ["a", "b"]
    assert f.prompts[0] is not f.prompts[0]
    f.init()
    assert f.prompts[1].variables == ["x"]
    assert repr(PromptFile()) == "PromptFile(prompts=0)" and PromptFile(None).prompts == []
    with pytest.raises(TypeError, match="Can't extract `str` to `Vec`"):
        PromptFile("abc")
    with pytest.raises(TypeError, match="argument 'prompts'"):
        PromptFile([1])
