"""Options of the control panel's browser test (scripts/test-panel passes them)."""

import sys
from pathlib import Path

import pytest

# The Python binding of this tree: the SDK client of the test, and its emulator fixture.
sys.path.insert(0, str(Path(__file__).resolve().parents[3] / "bindings" / "python"))


def pytest_addoption(parser):
    parser.addoption("--olun-bin", required=True,
                     help="the build's bin/ folder: olun-emulator (with its panel) and libOlun_PC_SDK.so")
    parser.addoption("--screenshot", default=None, help="where to save a picture of the page")


@pytest.fixture
def olun_bin(request):
    return Path(request.config.getoption("--olun-bin")).resolve()


@pytest.fixture
def screenshot(request):
    path = request.config.getoption("--screenshot")
    return Path(path).resolve() if path else None
