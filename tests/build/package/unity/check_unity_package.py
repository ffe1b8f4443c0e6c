#!/usr/bin/env python3
"""Checks an unpacked Unity package (the package/ folder of the tarball that
scripts/package makes) for what the editor reads, without an editor:

    check_unity_package.py PACKAGE_DIR VERSION BINDING_SOURCE

package.json and the assembly definitions are valid JSON with the fields the
editor reads; every asset and folder has a .meta with a unique GUID and the
importer of its kind, and no .meta is left without its asset; each plug-in's
import settings enable exactly its editor and player platform with the
x86_64 CPU, and its file is a library for that platform; Runtime/OlunPcSdk.cs
is BINDING_SOURCE byte for byte; nothing of the emulated world is inside.
Prints one line per fault and exits 1, or one summary line."""
import json
import re
import struct
import sys
from pathlib import Path

faults = []


def fault(text):
    faults.append(text)


def check_manifest(root, version):
    try:
        manifest = json.loads((root / "package.json").read_text(encoding="utf-8"))
    except (OSError, ValueError) as error:
        fault("package.json: %s" % error)
        return
    expected = {
        "name": lambda v: v == "com.olun.pc-sdk",
        "version": lambda v: v == version,
        "displayName": lambda v: isinstance(v, str) and v.strip(),
        "description": lambda v: isinstance(v, str) and len(v) > 20,
        "unity": lambda v: isinstance(v, str) and re.fullmatch(r"20\d\d\.[1-4]", v),
        "license": lambda v: v == "MIT",
    }
    for field, good in expected.items():
        if field not in manifest or not good(manifest[field]):
            fault("package.json: %s is %r" % (field, manifest.get(field)))
    if not re.fullmatch(r"[a-z0-9-]+(\.[a-z0-9-]+)+", str(manifest.get("name"))):
        fault("package.json: the name is not a lower-case reverse domain name")
    for sample in manifest.get("samples", []):
        path = sample.get("path", "")
        if not path.startswith("Samples~/") or not (root / path).is_dir() or not sample.get("displayName"):
            fault("package.json: sample %r has no folder under Samples~ or no displayName" % sample)


def check_assembly_definitions(root):
    found = {}
    for path in sorted(root.rglob("*.asmdef")):
        if any(part.endswith("~") for part in path.relative_to(root).parts):
            continue
        try:
            definition = json.loads(path.read_text(encoding="utf-8"))
        except ValueError as error:
            fault("%s: %s" % (path.relative_to(root), error))
            continue
        found[str(path.relative_to(root))] = definition
    runtime = found.get("Runtime/Olun.PcSdk.asmdef")
    editor = found.get("Editor/Olun.PcSdk.Editor.asmdef")
    if runtime is None or editor is None:
        fault("assembly definitions: expected Runtime/Olun.PcSdk.asmdef and Editor/Olun.PcSdk.Editor.asmdef, found %s"
              % sorted(found))
        return
    names = [d.get("name") for d in found.values()]
    if len(set(names)) != len(names):
        fault("assembly definitions: names repeat: %s" % names)
    if runtime.get("name") != "Olun.PcSdk" or runtime.get("includePlatforms") or not runtime.get("autoReferenced", True):
        fault("Runtime/Olun.PcSdk.asmdef: not the assembly Olun.PcSdk for every platform, referenced by default")
    if editor.get("includePlatforms") != ["Editor"] or editor.get("references") != ["Olun.PcSdk"]:
        fault("Editor/Olun.PcSdk.Editor.asmdef: must include the Editor only and reference Olun.PcSdk")


# The importer each kind of asset gets.
IMPORTERS = {".cs": "MonoImporter", ".asmdef": "AssemblyDefinitionImporter", ".md": "TextScriptImporter",
             ".dll": "PluginImporter", ".so": "PluginImporter"}


def check_metas(root):
    guids = {}
    assets = 0
    for path in sorted(root.rglob("*")):
        relative = path.relative_to(root)
        # The editor imports nothing in a folder whose name ends in "~";
        # the samples' .meta files are kept all the same.
        hidden = any(part.endswith("~") for part in relative.parts)
        if path.suffix == ".meta":
            asset = path.with_suffix("")
            if not asset.exists():
                fault("%s: a .meta without its asset" % relative)
            meta = path.read_text(encoding="utf-8")
            match = re.search(r"^guid: ([0-9a-f]{32})$", meta, re.M)
            if not meta.startswith("fileFormatVersion: 2\n") or not match:
                fault("%s: no fileFormatVersion 2 and guid of 32 hexadecimal digits" % relative)
                continue
            if match.group(1) in guids:
                fault("%s: GUID %s also in %s" % (relative, match.group(1), guids[match.group(1)]))
            guids[match.group(1)] = relative
            if asset.is_dir():
                expected = "folderAsset: yes\nDefaultImporter:"
            elif asset.name == "package.json":
                expected = "PackageManifestImporter:"
            else:
                expected = IMPORTERS.get(asset.suffix, "DefaultImporter") + ":"
            if expected not in meta:
                fault("%s: expected %s" % (relative, expected.replace("\n", " ")))
            continue
        if hidden:
            continue
        assets += 1
        if not path.with_name(path.name + ".meta").exists():
            fault("%s: no .meta (the editor ignores such a file in an immutable package)" % relative)
    return assets, len(guids)


def platform_data(meta):
    """The PluginImporter's platform entries: {(kind, name): (enabled, settings)}."""
    entries = {}
    text = meta.split("platformData:\n", 1)[1] if "platformData:\n" in meta else ""
    for block in text.split("  - first:\n")[1:]:
        lines = block.splitlines()
        key = lines[0].strip().split(":", 1)
        kind, name = key[0].strip().strip("'"), key[1].strip()
        enabled = any(line.strip() == "enabled: 1" for line in lines)
        settings = {}
        for line in lines:
            if line.startswith("        ") and ":" in line:
                setting, value = line.strip().split(":", 1)
                settings[setting] = value.strip()
        entries[(kind, name)] = (enabled, settings)
    return entries


# Each plug-in: its editor OS, its player, and how its file starts.
PLUGINS = {
    "Plugins/x86_64/Olun_PC_SDK.dll": ("Windows", "Win64", "PE"),
    "Plugins/x86_64/libOlun_PC_SDK.so": ("Linux", "Linux64", "ELF"),
}


def binary_kind(path):
    data = path.read_bytes()
    if data[:2] == b"MZ" and len(data) > 0x40:
        offset = struct.unpack_from("<I", data, 0x3C)[0]
        if data[offset:offset + 4] == b"PE\0\0" and struct.unpack_from("<H", data, offset + 4)[0] == 0x8664:
            return "PE"
    if data[:4] == b"\x7fELF" and data[4] == 2 and struct.unpack_from("<H", data, 18)[0] == 62:
        return "ELF"
    return "neither a 64-bit x86-64 PE DLL nor an x86-64 ELF object"


def check_plugins(root):
    for relative, (editor_os, player, kind) in PLUGINS.items():
        path = root / relative
        meta_path = root / (relative + ".meta")
        if not path.is_file() or not meta_path.is_file():
            fault("%s: missing, or its .meta" % relative)
            continue
        if binary_kind(path) != kind:
            fault("%s: %s, not %s for x86-64" % (relative, binary_kind(path), kind))
        entries = platform_data(meta_path.read_text(encoding="utf-8"))
        editor = entries.get(("Editor", "Editor"))
        if not editor or not editor[0] or editor[1].get("OS") != editor_os or editor[1].get("CPU") != "x86_64":
            fault("%s: the editor entry must be enabled for %s x86_64: %r" % (relative, editor_os, editor))
        enabled_players = sorted(name for (k, name), (on, _) in entries.items() if k == "Standalone" and on)
        if enabled_players != [player]:
            fault("%s: players enabled %s, expected [%s]" % (relative, enabled_players, player))
        elif entries[("Standalone", player)][1].get("CPU") != "x86_64":
            fault("%s: the %s player's CPU is not x86_64" % (relative, player))
        for (k, name), (on, _) in entries.items():
            if on and k not in ("Editor", "Standalone"):
                fault("%s: enabled for %s %s as well" % (relative, k, name))
        excluded = {name for (k, _), (on, settings) in entries.items() if k == ""
                    for name, value in settings.items() if value == "0"}
        if excluded != {"Exclude Editor", "Exclude " + player}:
            fault("%s: the Any entry leaves %s in, expected the Editor and %s" % (relative, sorted(excluded), player))


def check_contents(root, binding_source):
    binding = root / "Runtime" / "OlunPcSdk.cs"
    if not binding.is_file() or binding.read_bytes() != Path(binding_source).read_bytes():
        fault("Runtime/OlunPcSdk.cs is not %s" % binding_source)
    for path in root.rglob("*"):
        if re.search(r"TambServerManageAPI|MekraPipeVarClient|olun-emulator|olun-console", path.name):
            fault("%s: the emulated world never ships" % path.relative_to(root))


def main():
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    root = Path(sys.argv[1])
    check_manifest(root, sys.argv[2])
    check_assembly_definitions(root)
    assets, guids = check_metas(root)
    check_plugins(root)
    check_contents(root, sys.argv[3])
    for text in faults:
        print("FAIL " + text)
    if faults:
        return 1
    print("unity package: %d assets, %d unique GUIDs, plug-ins for Windows and Linux x86_64" % (assets, guids))
    return 0


if __name__ == "__main__":
    sys.exit(main())
