"""Opening and closing: from inside the callbacks (on the worker thread and
through dispatch), from two threads at once, and an open() that fails after
it took the library's one session."""

import threading

import pytest

import olun_pc_sdk as olun

from conftest import TIMEOUT

REFUSED = "Olun_SetDeviceParameter() not define device type for nDeviceType:5.\n"


def counting(monkeypatch, library, name):
    """Wraps one of library's methods; returns the threads of its calls."""
    calls = []
    real = getattr(library, name)

    def wrapper(*args):
        calls.append(threading.get_ident())
        return real(*args)

    monkeypatch.setattr(library, name, wrapper)
    return calls


@pytest.mark.parametrize("queued", [False, True], ids=["worker", "queued"])
@pytest.mark.parametrize("trigger", ["on_status", "on_log"])
def test_a_callback_closes_its_session_and_opens_another(library, emulator, queued, trigger):
    # Olun_Release and Olun_Init from inside a callback are defined: the
    # session ends, the next one opens (its pause spent on that thread).
    done = threading.Event()
    got = {}

    def act(*args):
        if done.is_set() or args[-1] != ("go" if trigger == "on_status" else REFUSED):
            return
        try:
            first.close()
            got["closed"] = not first.is_open
            got["next"] = olun.Session(library=library).open()
            got["thread"] = threading.get_ident()
        except BaseException as error:
            got["error"] = error
        finally:
            done.set()

    first = olun.Session(library=library, queued=queued, **{trigger: act})
    with first:
        assert first.wait_connected(TIMEOUT)
        if trigger == "on_status":
            emulator.command("status HMD Name=go")
        else:
            assert library.set_parameters(5, "a") is False
        while queued and not done.is_set():
            assert first.dispatch(TIMEOUT) > 0, "the trigger never came"
        assert done.wait(TIMEOUT), "the callback did not return"
    # The exit's close() after the callback's: nothing left to do.
    assert "error" not in got, got.get("error")
    assert got["closed"] and not first.is_open
    assert (got["thread"] == threading.get_ident()) is queued
    second = got["next"]
    try:
        assert second.is_open and library._session is second
        # The worker delivers again: the new session's link reports in.
        assert second.wait_connected(TIMEOUT)
    finally:
        second.close()
    assert library._session is None


def test_a_session_is_its_own_only_once_from_a_callback(library, emulator):
    # Opening the session that runs the callback, or any other while it is
    # open: a clear error in the callback, the session goes on.
    errors = []
    done = threading.Event()

    def on_log(line):
        if line != REFUSED or done.is_set():
            return
        for opening in (session.open, olun.Session(library=library).open):
            try:
                opening()
            except RuntimeError as error:
                errors.append(str(error))
        done.set()

    with olun.Session(library=library, on_log=on_log) as session:
        assert library.set_parameters(5, "a") is False
        assert done.wait(TIMEOUT)
        assert session.is_open and library._session is session
    assert errors == ["the session is already open", "a session of this library is already open"]


def test_a_callback_closing_while_open_is_in_init_waits_for_it(library, monkeypatch):
    # Olun_Init and Olun_Release never overlap: a close() from the worker
    # that comes during Olun_Init's pause runs after open() returns.
    in_init = threading.Event()
    entered = threading.Event()
    overlapped = []
    real_init, real_release = library.init, library.release

    def init():
        in_init.set()
        try:
            result = real_init()
            # A line the worker delivers while this thread is still here.
            library.set_parameters(5, "a")
            assert entered.wait(TIMEOUT), "the log callback never came"
            return result
        finally:
            in_init.clear()

    def release():
        overlapped.append(in_init.is_set())
        return real_release()

    monkeypatch.setattr(library, "init", init)
    monkeypatch.setattr(library, "release", release)
    closed = threading.Event()

    def on_log(line):
        if line == REFUSED and not entered.is_set():
            entered.set()
            session.close()
            closed.set()

    session = olun.Session(library=library, on_log=on_log)
    assert session.open() is session
    assert closed.wait(TIMEOUT), "the close() in the callback did not return"
    session.close()
    assert overlapped == [False]
    assert not session.is_open and library._session is None


@pytest.mark.parametrize("second", ["thread", "callback"])
def test_closing_from_two_threads_at_once_releases_once(library, monkeypatch, second):
    # Two close() calls race behind a barrier: a thread of the test and
    # either another thread or the worker, inside the log callback. The
    # second waits for the first: when either returns, the session is gone.
    releases = counting(monkeypatch, library, "release")
    barrier = threading.Barrier(2, timeout=TIMEOUT)
    after = []
    returned = threading.Semaphore(0)

    def close():
        try:
            barrier.wait()
            session.close()
            after.append((session.is_open, library._session))
        finally:
            returned.release()

    def on_log(line):
        if line == REFUSED:
            close()

    session = olun.Session(library=library, on_log=on_log if second == "callback" else None).open()
    threading.Thread(target=close, daemon=True).start()
    if second == "thread":
        threading.Thread(target=close, daemon=True).start()
    else:
        assert library.set_parameters(5, "a") is False
    for _ in range(2):
        assert returned.acquire(timeout=TIMEOUT), "close() did not return"
    assert after == [(False, None), (False, None)]
    assert len(releases) == 1


def fail_set_callbacks(library, monkeypatch):
    def set_callbacks(on_status=None, on_log=None):
        raise OSError("registration failed")

    monkeypatch.setattr(library, "set_callbacks", set_callbacks)


def fail_init(library, monkeypatch):
    def init():
        raise OSError("Olun_Init failed")

    monkeypatch.setattr(library, "init", init)


def init_gives_minus_2(library, monkeypatch):
    monkeypatch.setattr(library, "init", lambda: -2)


@pytest.mark.parametrize("fail, error", [
    (fail_set_callbacks, OSError),
    (fail_init, OSError),
    (init_gives_minus_2, olun.InitError),
], ids=["registration-raises", "init-raises", "init-minus-2"])
def test_a_failed_open_gives_the_session_back(library, monkeypatch, tmp_path, fail, error):
    with monkeypatch.context() as patch:
        fail(library, patch)
        failed = olun.Session(library=library, on_status=print, record=tmp_path / "run.olun")
        with pytest.raises(error):
            failed.open()
    assert not failed.is_open and failed.recorder is None
    # No callback of the failed session stays with the library.
    assert library._on_status is None and library._on_log is None
    with olun.Session(library=library) as session:
        assert session.init_result == 0
