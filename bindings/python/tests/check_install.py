"""Run by scripts/test-bindings with an interpreter set up one way or another:
checks where olun_pc_sdk was imported from and which library it found.

    check_install.py PACKAGE_FOLDER LIBRARY_FILE   (LIBRARY_FILE "none": must not be found)
"""

import os
import sys

import olun_pc_sdk as olun

package_folder, library_file = sys.argv[1:3]
where = os.path.dirname(os.path.realpath(olun.__file__))
if where != os.path.realpath(package_folder):
    sys.exit("olun_pc_sdk imported from %s, not from %s" % (where, package_folder))
if library_file == "none":
    try:
        library = olun.load()
    except olun.LibraryNotFoundError as error:
        print("not found, as expected: %s" % error)
        sys.exit(0)
    sys.exit("found %s where no library should be found" % library.path)
library = olun.load()
if os.path.realpath(library.path) != os.path.realpath(library_file):
    sys.exit("found %s, not %s" % (library.path, library_file))
print("olun_pc_sdk %s from %s with %s" % (library.sdk_version(), where, library.path))
