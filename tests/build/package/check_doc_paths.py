#!/usr/bin/env python3
"""Follows every path the shipped documents name, in the unpacked packages.

    check_doc_paths.py REPOSITORY PACKAGE_ROOT...

Each PACKAGE_ROOT is an SDK package unpacked with its emulator package
beside it (they merge into one folder). The documents are the Markdown files
below its share/doc/OlunPCSDK/, which stands for the repository's top: the
README is there, docs/ and the shipped examples below it at the paths the
documents give. A path a document names (in a code span, a code block or a
link: a link's target is always one) is followed

  - from the document's own folder, from share/doc/OlunPCSDK/ and from the
    package's root (lib/..., bin/..., share/...), in this package or in the
    other platform's (the documents describe both layouts): found, it holds;
  - else, a path below a part of the repository the packages hold (SHIPPED,
    which README.md's "Where the files are" names) fails: it should be there;
  - else, a path in the repository holds when the repository has it (the
    README says that the rest is there); build/... is what a build makes.

Anything else fails: a path found nowhere. Exit status 1 with one line per
failure.
"""

import fnmatch
import glob
import os
import re
import subprocess
import sys

DOC_ROOT = os.path.join("share", "doc", "OlunPCSDK")
# The repository's parts that the packages hold, below DOC_ROOT.
SHIPPED = ["README.md", "CHANGELOG.md", "LICENSE", "docs", "examples/first_session", "examples/cpp_session",
           "examples/recordings", "bindings/python/examples", "bindings/csharp/examples", "emulated/README.md"]
PACKAGE_TOP = {"bin", "include", "lib", "share"}

CODE_SPAN = re.compile(r"(`+)(.+?)\1")
LINK = re.compile(r"\]\(([^)\s]+)\)")
FENCE = re.compile(r"^\s*(```|~~~)")


def repository_files(repo):
    try:
        listed = subprocess.run(["git", "-C", repo, "ls-files"], check=True, capture_output=True, text=True).stdout
        files = set(listed.splitlines())
    except (OSError, subprocess.CalledProcessError):
        files = set()
        for folder, _, names in os.walk(repo):
            for name in names:
                files.add(os.path.relpath(os.path.join(folder, name), repo).replace(os.sep, "/"))
    folders = set()
    for f in files:
        parts = f.split("/")
        for i in range(1, len(parts)):
            folders.add("/".join(parts[:i]))
    return files, folders


def candidates(text):
    """The words of a code span or code line that may be paths."""
    for word in re.split(r"[\s\"'`(),;|&]+", text):
        # VAR=value, -DNAME=value, --option=value: the value.
        if "=" in word:
            word = word.rsplit("=", 1)[1]
        yield word


def named_paths(path):
    """(line number, word, whether a link) for every word of a Markdown file
    that may be a path."""
    in_fence = False
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            if FENCE.match(line):
                in_fence = not in_fence
                continue
            if in_fence:
                for word in candidates(line):
                    yield number, word, False
                continue
            for span in CODE_SPAN.finditer(line):
                for word in candidates(span.group(2)):
                    yield number, word, False
            for link in LINK.finditer(line):
                yield number, link.group(1), True


def path_like(word, tops, link):
    """The path `word` names, or None. A link's target is one unless it is an
    address or an anchor; another word only when it has a folder that is one
    of the repository's or the package's (a bare file name may be anyone's)."""
    if link:
        if ":" in word or word.startswith("#"):
            return None
        return word.split("#", 1)[0]
    word = word.split("#", 1)[0].rstrip(".:")
    if "/" not in word or "://" in word or word.startswith(("/", "~", "-", "mailto:")):
        return None
    if any(c in word for c in "$<>{}\\%[]"):
        return None
    first = word.split("/", 1)[0]
    if first == ".." or first in tops or first in PACKAGE_TOP:
        return word
    return None


def exists(base, relative):
    full = os.path.normpath(os.path.join(base, relative))
    if "*" in relative or "?" in relative:
        return bool(glob.glob(full))
    return os.path.exists(full)


def main(argv):
    if len(argv) < 2:
        print(__doc__.split("\n\n")[1].strip(), file=sys.stderr)
        return 2
    repo, roots = argv[0], argv[1:]
    files, folders = repository_files(repo)
    tops = {f.split("/", 1)[0] for f in files} | {"build"}
    failures = []

    def found(root, folder, path):
        return any(exists(base, path) for base in (folder, os.path.join(root, DOC_ROOT), root))

    for root in roots:
        doc_root = os.path.join(root, DOC_ROOT)
        for shipped in SHIPPED:
            if not os.path.exists(os.path.join(doc_root, shipped)):
                failures.append("%s: %s is not in the package" % (os.path.join(DOC_ROOT, shipped), shipped))
        for folder, _, names in os.walk(doc_root):
            for name in sorted(names):
                if not name.endswith(".md"):
                    continue
                document = os.path.join(folder, name)
                shown = os.path.relpath(document, root)
                for number, word, link in named_paths(document):
                    path = path_like(word, tops, link)
                    if path is None:
                        continue
                    if any(found(other, os.path.join(other, os.path.relpath(folder, root)), path)
                           for other in [root] + [r for r in roots if r != root]):
                        continue
                    clean = os.path.normpath(path).replace(os.sep, "/")
                    under = [s for s in SHIPPED if clean == s or clean.startswith(s + "/")]
                    if under:
                        failures.append("%s:%d: %s is not in the package, though %s is shipped" %
                                        (shown, number, path, under[0]))
                    elif clean.split("/", 1)[0] == "build":
                        continue
                    elif clean in files or clean in folders or (
                            "*" in clean and any(fnmatch.fnmatch(f, clean) for f in files)):
                        continue
                    else:
                        failures.append("%s:%d: %s is in no package nor in the repository" % (shown, number, path))

    readme = os.path.join(repo, "README.md")
    with open(readme, encoding="utf-8") as f:
        text = f.read()
    section = text.split("\n## Where the files are\n", 1)
    if len(section) < 2:
        failures.append("README.md: no section \"## Where the files are\"")
    else:
        body = section[1].split("\n## ", 1)[0]
        for shipped in SHIPPED:
            if "`%s" % shipped not in body:
                failures.append("README.md: \"Where the files are\" does not name %s" % shipped)

    for failure in sorted(set(failures)):
        print("check_doc_paths: " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
