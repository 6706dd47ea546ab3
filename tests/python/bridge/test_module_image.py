"""How the extension module's file is laid out for a cheap load: calls and function addresses inside it are bound
when it is linked (loading it looks up no symbol of its own functions), it exports no C++ function (a short symbol
table), its static initializers sit together, so running them at load maps a few pages of its code instead of
a page in every unit, and its relative relocations are packed where the C library can run them."""
import itertools
import os
import platform
import shutil
import string
import subprocess

import pytest

import travik

# Each architecture's names for the relocations these tests read: the one that adds the load address to a slot,
# and those the loader resolves by looking a symbol up by name.
RELOCATION_NAMES = {
    "x86_64": ("R_X86_64_", "R_X86_64_RELATIVE", ("R_X86_64_64", "R_X86_64_GLOB_DAT", "R_X86_64_JUMP_SLOT")),
    "aarch64": ("R_AARCH64_", "R_AARCH64_RELATIVE", ("R_AARCH64_ABS64", "R_AARCH64_GLOB_DAT", "R_AARCH64_JUMP_SLOT")),
}
RELOCATION_PREFIX, RELATIVE, SYMBOL_RELOCATIONS = RELOCATION_NAMES.get(platform.machine(), (None, None, ()))

pytestmark = [
    pytest.mark.skipif(shutil.which("readelf") is None, reason="needs binutils' readelf"),
    pytest.mark.skipif(RELOCATION_PREFIX is None, reason=f"no relocation names for {platform.machine()}"),
]
WINDOW = 64 * 1024  # the kernel maps code around a faulting page in windows of about this size


def readelf(*options):
    return subprocess.run(["readelf", "-W", *options, travik.__file__], capture_output=True, text=True,
                          check=True).stdout


def relocations():
    """(offset, type, symbol or None, addend) of every dynamic relocation."""
    rows = []
    for line in readelf("-r").splitlines():
        fields = line.split()
        if len(fields) < 4 or not fields[2].startswith(RELOCATION_PREFIX):
            continue
        if fields[2] == RELATIVE:
            rows.append((int(fields[0], 16), fields[2], None, int(fields[3], 16)))
        elif len(fields) >= 5:
            rows.append((int(fields[0], 16), fields[2], fields[4].split("@")[0], None))
    return rows


def defined_symbols():
    """{name: type} of the symbols the module defines in its dynamic table."""
    symbols = {}
    for line in readelf("--dyn-syms").splitlines():
        fields = line.split()
        # Num: Value Size Type Bind Vis Ndx Name, where a unique object's bind reads "<OS specific>: 10"
        if len(fields) >= 8 and fields[0].endswith(":") and fields[-2] != "UND":
            symbols[fields[-1].split("@")[0]] = fields[3]
    return symbols


def test_the_module_looks_up_none_of_its_own_functions_when_loaded():
    defined_functions = {name for name, kind in defined_symbols().items() if kind == "FUNC"}
    assert "PyInit_travik" in defined_functions
    looked_up = sorted({symbol for _, kind, symbol, _ in relocations()
                        if kind in SYMBOL_RELOCATIONS and symbol in defined_functions})
    assert looked_up == []


def test_the_module_exports_data_and_c_entry_points_but_no_cpp_function():
    symbols = defined_symbols()
    cpp_functions = sorted(name for name, kind in symbols.items() if kind == "FUNC" and name.startswith("_Z"))
    assert cpp_functions == [], f"{len(cpp_functions)} exported, such as {cpp_functions[:3]}"
    # The logging slot other extensions find by name, and objects kept one per process across extensions.
    assert symbols.get("travik_diag_default_slot") == "FUNC"
    assert any(kind == "OBJECT" and name.startswith("_ZZ") for name, kind in symbols.items())


def section_words(name):
    """{address: 64-bit little-endian word} of a section's own bytes."""
    data, first = bytearray(), None
    for line in readelf("-x", name).splitlines():
        fields = line.split()
        if not fields or not fields[0].startswith("0x"):
            continue
        first = int(fields[0], 16) if first is None else first
        # Up to four words of hex, then the bytes as text; a short last line leaves its text where a word would be.
        words = itertools.takewhile(lambda word: len(word) == 8 and all(c in string.hexdigits for c in word),
                                    fields[1:5])
        data += bytes.fromhex("".join(words))
    return {first + at: int.from_bytes(data[at:at + 8], "little") for at in range(0, len(data) - 7, 8)}


def test_static_initializers_share_a_few_windows_of_code():
    if any(name.startswith("__asan_") for name in readelf("--dyn-syms").split()):
        pytest.skip("a sanitized build adds an initializer of its own to every unit")
    # A slot's address is its relocation's addend where the table carries it (RELA), otherwise the slot's own
    # content (packed relative relocations keep it in place).
    addends = {offset: addend for offset, kind, _, addend in relocations() if kind == RELATIVE}
    initializers = [addends.get(slot, word) for slot, word in section_words(".init_array").items()]
    assert len(initializers) > 20  # every unit with a namespace-scope object has one
    windows = {address // WINDOW for address in initializers}
    assert len(windows) <= 8, f"{len(initializers)} initializers spread over {len(windows)} windows"


def section_names(path):
    listing = subprocess.run(["readelf", "-W", "-S", str(path)], capture_output=True, text=True, check=True).stdout
    return [line.split("]", 1)[1].split()[0] for line in listing.splitlines()
            if line.lstrip().startswith("[") and "]" in line]


def linker_packs_relocations(tmp_path):
    """Whether the linker here writes packed relative relocations: some accept the option and ignore it on an
    architecture they cannot pack for (binutils before 2.41 on arm64)."""
    compiler = shutil.which("c++") or shutil.which("g++")
    if compiler is None:
        pytest.skip("needs a C++ compiler to ask the linker")
    source = tmp_path / "slots.cpp"
    source.write_text("int a, b, c;\nint* slots[] = {&a, &b, &c, &a, &b, &c};\n")
    library = tmp_path / "libslots.so"
    linked = subprocess.run([compiler, "-shared", "-fPIC", "-Wl,-z,pack-relative-relocs", "-o", str(library),
                             str(source)], capture_output=True)
    return linked.returncode == 0 and ".relr.dyn" in section_names(library)


def test_relative_relocations_are_packed_where_the_c_library_runs_them(tmp_path):
    version = os.confstr("CS_GNU_LIBC_VERSION") or ""
    if not version.startswith("glibc ") or tuple(map(int, version.split()[1].split(".")[:2])) < (2, 36):
        pytest.skip(f"the C library ({version or 'unknown'}) runs no packed relocations")
    if not linker_packs_relocations(tmp_path):
        pytest.skip("the linker here packs no relative relocations")
    assert ".relr.dyn" in section_names(travik.__file__)
    # what stays in the table the loader reads entry by entry is the symbol relocations, a small part of the old one
    assert sum(kind == RELATIVE for _, kind, _, _ in relocations()) < 100
