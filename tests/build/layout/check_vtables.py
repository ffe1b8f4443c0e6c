#!/usr/bin/env python3
"""Checks that the tables of virtual operations shared with the vendor's
libraries have one layout, that of Visual C++ x64, whatever compiles the SDK.

Compiles vtable_probe.cpp with clang for the Visual C++ ABI
(x86_64-pc-windows-msvc), mingw-w64 (x86_64-w64-windows-gnu) and Linux
(x86_64-linux-gnu), reads clang's dump of every table, and compares the slot
of every operation with EXPECTED. Exit status 0 when all agree, 1 otherwise.

Both Windows targets use mingw-w64's headers (the C and C++ libraries), as
its g++ finds them; the Visual C++ target has no library of its own here. A
table's layout depends only on the classes' declarations and the ABI, not on
the library behind <mutex> or <string>.
"""

import argparse
import os
import re
import subprocess
import sys

# Slot index = position in the list. The vendor's libraries are built against
# these slots: a change here or in links/vendor/ must match the vendor's headers.
_VIEWER_HOST = ["DeletingDestructor", "OnStatus", "OnViewerNotify1", "OnViewerNotify2", "OnViewerNotify3"]
_CLIENT_HOST = ["DeletingDestructor", "OnLog", "OnVariableChanged", "OnConnectionChanged", "OnClientNotify"]
EXPECTED = {
    "CTambStatusViewer": ["DeletingDestructor", "SetHost", "IsConnected", "SendCommandBool", "SendCommandInt",
                          "SendCommandText"],
    "CTambStatusViewerHost": _VIEWER_HOST,
    "CMekraPipeVarClient": ["DeletingDestructor", "DoInit", "Start", "Stop", "IsConnected", "SetVariableBool",
                            "SetVariableInt", "SetVariableText", "GetVariableBool", "GetVariable"],
    "CMekraPipeVarClientHost": _CLIENT_HOST,
    # The SDK's hosts: the vendor calls their first slots, those of the host
    # interface; the rest is the SDK's own table, laid out the same way.
    "olun::CTambStatusViewerHostA": _VIEWER_HOST,
    "olun::TambPipeClient": _CLIENT_HOST + ["DoStart", "DoRelease", "ReservedOperation1", "ReservedOperation2",
                                            "SetVariableBool", "ReservedOperation3", "SetVariableText",
                                            "GetVariable"],
}

# The probe's concrete classes, whose whole tables stand for those of the
# classes they derive from.
PROBES = {
    "(anonymous namespace)::HubTable": "olun::CTambStatusViewerHostA",
    "(anonymous namespace)::PipeLinkTable": "olun::TambPipeClient",
}

TARGETS = ["x86_64-pc-windows-msvc", "x86_64-w64-windows-gnu", "x86_64-linux-gnu"]

_HEADER = re.compile(r"^(VFTable indices|VTable indices|VFTable|Vtable) for '([^']+)'((?: in '[^']+')*)")
_ENTRY = re.compile(r"^\s*(\d+) \| (.*)$")
_NOT_A_SLOT = re.compile(r"^(offset_to_top|vcall_offset|vbase_offset) \(| RTTI$")


def operation_name(entry):
    """'int32_t CMekraPipeVarClient::DoInit(...) [pure]' -> 'DoInit';
    destructors keep their kind: '~CMekraPipeVarClient [deleting]'."""
    entry = entry.replace("(anonymous namespace)::", "")
    name = entry.split("(", 1)[0].rsplit("::", 1)[-1].split()[-1]
    kind = re.search(r"\[(complete|deleting|scalar deleting|vector deleting)\]", entry)
    return name + " [" + kind.group(1) + "]" if kind else name


def parse(dump):
    """The tables in clang's dump: {class: {slot: operation}}.

    A root class's "indices" section lists all its slots. A probe's whole
    table (Itanium's "Vtable for", Visual C++'s "VFTable for ... in ...")
    lists every slot with its final overrider, the ABI's own entries before
    the first slot left out."""
    tables = {}
    current = None
    for line in dump.splitlines():
        header = _HEADER.match(line)
        if header:
            kind, name, within = header.groups()
            owner = re.findall(r"'([^']+)'", within)[-1] if within else name
            current = None
            if kind.endswith("indices") and name in EXPECTED:
                current = tables.setdefault(name, {})
                current_is_whole = False
            elif not kind.endswith("indices") and owner in PROBES:
                current = tables.setdefault(PROBES[owner], {})
                current_is_whole = True
                current.clear()
                next_slot = 0
            continue
        entry = _ENTRY.match(line)
        if current is None or not entry:
            if current is not None and line.strip() == "":
                current = None
            continue
        index, text = int(entry.group(1)), entry.group(2)
        if current_is_whole:
            if _NOT_A_SLOT.search(text):
                continue
            current[next_slot] = operation_name(text)
            next_slot += 1
        else:
            current[index] = operation_name(text)
    return {name: [slots[i] if i in slots else "<none>" for i in range(max(slots) + 1)] if slots else []
            for name, slots in tables.items()}


def mingw_include_dirs(clang, mingw_cxx):
    """mingw-w64's header search list, as its g++ reports it, with clang's
    own builtin headers in place of GCC's."""
    result = subprocess.run([mingw_cxx, "-xc++", "-E", "-v", "-o", os.devnull, os.devnull],
                            capture_output=True, text=True)
    lines = result.stderr.splitlines()
    try:
        start = lines.index("#include <...> search starts here:") + 1
        end = lines.index("End of search list.")
    except ValueError:
        sys.exit("check_vtables: no header search list from " + mingw_cxx + ":\n" + result.stderr)
    builtin = os.path.join(subprocess.run([clang, "-print-resource-dir"], capture_output=True, text=True,
                                          check=True).stdout.strip(), "include")
    dirs = []
    for line in lines[start:end]:
        d = os.path.normpath(line.strip())
        if os.path.basename(d) in ("include", "include-fixed") and "/gcc/" in d:
            if builtin not in dirs:
                dirs.append(builtin)
        else:
            dirs.append(d)
    return dirs


def dump_tables(clang, target, source_dir, probe, include_dirs):
    command = [clang, "--target=" + target, "-std=c++20", "-c", "-o", os.devnull, "-w",
               "-I" + source_dir, "-I" + os.path.join(source_dir, "include"),
               "-Xclang", "-fdump-vtable-layouts"]
    if "windows" in target:
        command += ["-nostdinc"] + ["-isystem" + d for d in include_dirs]
    if target == "x86_64-pc-windows-msvc":
        # mingw-w64's headers expect a GCC, __declspec as a macro and, for
        # __int128 in libstdc++, the GNU dialect.
        command += ["-fgnuc-version=12", "-D__declspec=__declspec", "-std=gnu++20"]
    result = subprocess.run(command + [probe], capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit("check_vtables: " + target + ": the compile failed:\n" + " ".join(command + [probe]) + "\n" +
                 result.stderr)
    return result.stdout


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--clang", required=True)
    parser.add_argument("--mingw-cxx", required=True, help="mingw-w64's g++, for its headers")
    parser.add_argument("--source-dir", required=True)
    args = parser.parse_args()
    probe = os.path.join(os.path.dirname(os.path.abspath(__file__)), "vtable_probe.cpp")
    include_dirs = mingw_include_dirs(args.clang, args.mingw_cxx)

    failures = []
    for target in TARGETS:
        tables = parse(dump_tables(args.clang, target, args.source_dir, probe, include_dirs))
        for name, expected in EXPECTED.items():
            got = tables.get(name)
            if got is None:
                failures.append(f"{target}: no table for {name} in clang's dump")
            elif got != expected:
                lines = [f"{target}: {name}: slot  expected  got"]
                for i in range(max(len(got), len(expected))):
                    want = expected[i] if i < len(expected) else "-"
                    have = got[i] if i < len(got) else "-"
                    lines.append(f"    {i:2}  {want:20}  {have}{'' if want == have else '   <-- differs'}")
                failures.append("\n".join(lines))
            else:
                print(f"{target}: {name}: {len(got)} slots as expected")
    if failures:
        print("\n".join(failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
