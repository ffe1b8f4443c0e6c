#!/usr/bin/env python3
"""check_doc_paths.py on a repository and a package of a few files: what the
documents name is found, or said to be missing."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_doc_paths.py")
sys.path.insert(0, os.path.dirname(CHECK))
from check_doc_paths import DOC_ROOT, SHIPPED  # noqa: E402

WHERE = "\n## Where the files are\n\n" + ", ".join("`%s`" % s for s in SHIPPED) + "\n"


def write(path, text=""):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


class CheckDocPaths(unittest.TestCase):
    def setUp(self):
        self.top = tempfile.mkdtemp(prefix="olun-doc-paths-")
        self.repo = os.path.join(self.top, "repo")
        self.package = os.path.join(self.top, "package")
        for shipped in SHIPPED:
            for root in (self.repo, os.path.join(self.package, DOC_ROOT)):
                if "." in os.path.basename(shipped):
                    write(os.path.join(root, shipped))
                else:
                    write(os.path.join(root, shipped, "kept.txt"))
        write(os.path.join(self.repo, "scripts", "demo"))
        write(os.path.join(self.repo, "bindings", "python", "examples", "monitor.py"))
        write(os.path.join(self.package, DOC_ROOT, "bindings", "python", "examples", "monitor.py"))
        write(os.path.join(self.package, "lib", "libOlun_PC_SDK.so"))

    def tearDown(self):
        shutil.rmtree(self.top, ignore_errors=True)

    def check(self, document):
        write(os.path.join(self.repo, "README.md"), WHERE)
        write(os.path.join(self.package, DOC_ROOT, "docs", "page.md"), document)
        run = subprocess.run([sys.executable, CHECK, self.repo, self.package], capture_output=True, text=True)
        return run.returncode, run.stdout

    def test_every_kind_of_path_found(self):
        status, out = self.check(
            "Run `scripts/demo` (the repository), see [the README](../README.md) and\n"
            "`bindings/python/examples/monitor.py`, beside `lib/libOlun_PC_SDK.so`; [here](page.md#top);\n"
            "```sh\nPYTHONPATH=lib python3 bindings/python/examples/monitor.py\nbuild/dev/bin/olun-console\n```\n"
            "Not paths: `olun_pc_sdk/`, `$sdk/lib`, `<folder>/lib`, `/opt/olun/lib`, https://example.org/x/y.\n")
        self.assertEqual((status, out), (0, ""))

    def test_a_shipped_file_missing_from_the_package(self):
        os.remove(os.path.join(self.package, DOC_ROOT, "bindings", "python", "examples", "monitor.py"))
        status, out = self.check("Example: `bindings/python/examples/monitor.py [--library PATH]`.\n")
        self.assertEqual(status, 1)
        self.assertIn("docs/page.md:1: bindings/python/examples/monitor.py is not in the package, though "
                      "bindings/python/examples is shipped", out)

    def test_a_path_found_nowhere(self):
        status, out = self.check("\n`scripts/gone` and [a page](nothere.md) and `lib/libGone.so`\n")
        self.assertEqual(status, 1)
        for path in ("scripts/gone", "nothere.md", "lib/libGone.so"):
            self.assertIn("docs/page.md:2: %s is in no package nor in the repository" % path, out)

    def test_the_readme_says_where_the_shipped_parts_are(self):
        write(os.path.join(self.repo, "README.md"), "no such section\n")
        run = subprocess.run([sys.executable, CHECK, self.repo, self.package], capture_output=True, text=True)
        self.assertEqual(run.returncode, 1)
        self.assertIn('README.md: no section "## Where the files are"', run.stdout)


if __name__ == "__main__":
    unittest.main()
