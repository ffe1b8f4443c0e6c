"""The names of the one table (tools/code_names/table.txt) against the
emulator's greeting: what the package hands over has the table's name, the
same that C, C++ and C# give it."""

import importlib.util
from pathlib import Path

import pytest

import olun_pc_sdk as olun
from olun_pc_sdk import Status

TABLE = Path(__file__).resolve().parents[3] / "tools" / "code_names" / "table.txt"


def table_rows(kind):
    """(fields of each row of `kind`), read the generator's way."""
    spec = importlib.util.spec_from_file_location("generate", TABLE.with_name("generate.py"))
    generate = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(generate)
    return [row for row in generate.read_table(TABLE) if row.kind == kind]


@pytest.mark.skipif(not TABLE.is_file(), reason="not in the source tree")
def test_the_greeting_arrives_with_the_names_of_the_table(library, emulator):
    names = {row.value: "_".join(w.upper() for w in row.words) for row in table_rows("status")}
    server = {row.value: row.server_name for row in table_rows("status")}
    greeting = {Status.HMD_READY: "1", Status.HMD_NAME: "Olun Emulated HMD", Status.SERVER_VERSION: "1.0.0-emulator",
                Status.CONNECT_TYPE: "1", Status.SERVER_STATE: "1", Status.BATTERY: "100"}
    seen = {}
    with olun.Session(queued=True, library=library) as session:
        assert session.wait_connected(10)
        while not greeting.keys() <= seen.keys():
            event = session.events.get(timeout=10)
            if isinstance(event, olun.StatusEntry):
                seen.setdefault(event.code, event.value)
    for code, value in greeting.items():
        assert seen[code] == value
        assert type(code) is Status and code.name == names[int(code)]
        assert code.server_name == server[int(code)]
        assert code.code_text == "%04d" % int(code)
    # The versions the names give are the library's.
    assert library.version() == olun.VERSION
    assert library.sdk_version() == olun.SDK_VERSION
