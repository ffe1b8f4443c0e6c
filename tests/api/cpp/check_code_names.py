#!/usr/bin/env python3
"""The names of tools/code_names/table.txt as C, Python and C# have them.

Usage: check_code_names.py

Fails unless the generated files are what the generator writes from the
table (tools/code_names/generate.py --check) and unless each of them, read
back its own way (the C header's macros parsed, the Python module imported,
the C# file's enums and constants parsed), gives every row of the table the
name and the value it has there.
"""

import importlib.util
import re
import subprocess
import sys
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parents[3]
GENERATOR = ROOT / "tools" / "code_names" / "generate.py"

spec = importlib.util.spec_from_file_location("generate", GENERATOR)
generate = importlib.util.module_from_spec(spec)
spec.loader.exec_module(generate)
ROWS = generate.read_table()


def rows(kind):
    return [r for r in ROWS if r.kind == kind]


def unescape_c(text):
    return text.replace("\\n", "\n").replace('\\"', '"').replace("\\\\", "\\")


class Generated(unittest.TestCase):
    def test_every_output_is_what_the_table_gives(self):
        run = subprocess.run([sys.executable, str(GENERATOR), "--check"], capture_output=True, text=True)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)


class CHeader(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        text = (ROOT / "include" / "Olun_PC_SDK_codes.h").read_text(encoding="utf-8")
        cls.defines = dict(re.findall(r"^#define (\w+) (.+)$", text, re.M))
        cls.text = text

    def test_status_codes_as_texts_numbers_and_the_list(self):
        for r in rows("status"):
            name = "OLUN_STATUS_" + "_".join(w.upper() for w in r.words)
            self.assertEqual(self.defines.get(name), 'OLUN_TEXT("%04d")' % r.value, name)
            self.assertEqual(self.defines.get(name + "_NUMBER"), str(r.value), name)
        body = self.text[self.text.index("#define OLUN_STATUS_LIST(X)"):]
        body = body[:body.index("\n\n")]
        listed = re.findall(r'X\((\w+), (\w+), (\d+), "([^"]*)", ([01])\)', body)
        self.assertEqual([(n, int(v), s, k == "1") for n, _, v, s, k in listed],
                         [("_".join(w.upper() for w in r.words), r.value, r.server_name, r.numeric)
                          for r in rows("status")])
        macro = re.search(r"^#define OLUN_STATUS_IS_NUMERIC\(number\) (.+)$", self.text, re.M).group(1)
        numeric = re.findall(r"\(number\) == (\d+)", macro)
        self.assertEqual([int(n) for n in numeric], [r.value for r in rows("status") if r.numeric])
        macro = re.search(r"^#define OLUN_STATUS_IS_FROM_VIEWER\(number\)((?:.*\\\n)*.*)$", self.text, re.M).group(1)
        viewer = re.findall(r"\(number\) == (\d+)", macro)
        self.assertEqual([int(n) for n in viewer], [r.value for r in rows("status") if r.channel == "viewer"])

    def test_results_versions_and_lines(self):
        for r in rows("result") + rows("version") + rows("line"):
            name = generate.spell(r, "c")
            got = self.defines.get(name)
            self.assertIsNotNone(got, name)
            if isinstance(r.value, str):
                match = re.fullmatch(r'OLUN_TEXT\("(.*)"\)', got)
                self.assertTrue(match, got)
                self.assertEqual(unescape_c(match.group(1)), r.value, name)
            else:
                self.assertEqual(int(got.strip("()")), r.value, name)


class PythonModule(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        sys.path.insert(0, str(ROOT / "bindings" / "python"))
        from olun_pc_sdk import _codes
        cls.codes = _codes

    def test_status_members(self):
        Status = self.codes.Status
        self.assertEqual([(m.name, m.value) for m in Status],
                         [("_".join(w.upper() for w in r.words), r.value) for r in rows("status")])
        for r in rows("status"):
            member = Status(r.value)
            self.assertEqual(member.numeric, r.numeric)
            self.assertEqual(member.server_name, r.server_name)
            if r.former_python:
                self.assertIs(Status[r.former_python], member)

    def test_devices_results_versions_and_lines(self):
        self.assertEqual([(m.name, m.value) for m in self.codes.DeviceType],
                         [("_".join(w.upper() for w in r.words), r.value) for r in rows("device")])
        for r in rows("result") + rows("version") + rows("line"):
            self.assertEqual(getattr(self.codes, "_".join(w.upper() for w in r.words)), r.value)


class CSharpFile(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.text = (ROOT / "bindings" / "csharp" / "OlunPcSdk.cs").read_text(encoding="utf-8")

    def enum(self, name):
        body = re.search(r"public enum %s\s*\{(.*?)\}" % name, self.text, re.S).group(1)
        return [(n, int(v)) for n, v in re.findall(r"^\s*(\w+) = (-?\d+),", body, re.M)]

    @staticmethod
    def pascal(r):
        return "".join(w.capitalize() for w in r.words)

    def test_enums(self):
        self.assertEqual(self.enum("StatusCode"), [(self.pascal(r), r.value) for r in rows("status")])
        self.assertEqual(self.enum("DeviceType"), [(self.pascal(r), r.value) for r in rows("device")])

    def test_constants(self):
        body = re.search(r"public static class OlunCodes\s*\{(.*?)\n    \}", self.text, re.S).group(1)
        consts = {n: v for n, v in re.findall(r"public const \w+ (\w+) = (.+);", body)}
        for r in rows("result") + rows("version") + rows("line"):
            name = self.pascal(r) + ("Line" if r.kind == "line" else "")
            got = consts.get(name)
            self.assertIsNotNone(got, name)
            if isinstance(r.value, str):
                self.assertEqual(unescape_c(got[1:-1]), r.value, name)
            else:
                self.assertEqual(int(got), r.value, name)


if __name__ == "__main__":
    unittest.main()
