"""Whether a server answers: Session.connected and wait_connected follow the
pipe link's own lines, with the emulator started after the session and
stopped and started again in the middle of it."""

import queue
import threading

import pytest

import olun_pc_sdk as olun

from conftest import TIMEOUT, take_until


def line(text):
    return lambda event: isinstance(event, olun.LogLine) and event.text == text


@pytest.fixture
def no_server(emulator):
    """The emulator stopped for the test, running again after it."""
    emulator.stop()
    try:
        yield emulator
    finally:
        emulator.stop()
        emulator.start()


@pytest.mark.parametrize("queued", [True, False], ids=["queued", "worker-thread"])
def test_connected_follows_a_server_that_comes_late_and_goes_away(library, no_server, queued):
    # On the worker thread, the application's log callback still gets
    # every line, the link's own included.
    lines = queue.Queue()
    session = olun.Session(library=library, queued=queued,
                           on_log=None if queued else lambda text: lines.put(olun.LogLine(text)))
    events = session.events if queued else lines
    with session:
        # Olun_Init's 0: the pipe client started, nothing more.
        assert session.init_result == 0
        assert session.connected is False
        assert session.wait_connected(0) is False

        no_server.start()
        assert session.wait_connected(TIMEOUT) is True
        assert session.connected is True
        take_until(events, line(olun.CONNECT_READY))

        no_server.stop()
        take_until(events, line(olun.NOT_CONNECT))
        assert session.connected is False

        no_server.start()
        assert session.wait_connected(TIMEOUT) is True
    assert session.connected is False
    assert session.wait_connected(TIMEOUT) is False


def test_a_waiter_on_another_thread_is_woken_by_the_connection(library, no_server):
    with olun.Session(library=library) as session:
        results = []
        waiter = threading.Thread(target=lambda: results.append(session.wait_connected(TIMEOUT)))
        waiter.start()
        no_server.start()
        waiter.join(TIMEOUT)
        assert results == [True]


def test_closing_ends_a_wait_and_the_connection(library, no_server):
    session = olun.Session(library=library).open()
    results = []
    waiter = threading.Thread(target=lambda: results.append(session.wait_connected(None)))
    waiter.start()
    session.close()
    waiter.join(TIMEOUT)
    assert results == [False]
