"""The emulator's control panel in a real browser (headless Chromium, driven
by Selenium), with an SDK application beside it (the Python binding): what
is clicked on the page reaches the application, and what the application
does shows on the page."""

import os
import queue
import shutil
import socket
import tempfile
import time

import olun_pc_sdk as olun
from olun_pc_sdk import DeviceType, Status
from olun_pc_sdk.testing import Emulator
from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select, WebDriverWait

TIMEOUT = 20.0


class Application:
    """The SDK's events as the application gets them, taken in order."""

    def __init__(self, session):
        self.session = session
        self.seen = []

    def take_until(self, match, what):
        deadline = time.monotonic() + TIMEOUT
        while True:
            try:
                event = self.session.events.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                raise AssertionError("the application never got %s; it got:\n  %s" %
                                     (what, "\n  ".join(repr(e) for e in self.seen[-30:])))
            self.seen.append(event)
            if match(event):
                return event

    def log(self, text):
        return self.take_until(lambda e: isinstance(e, olun.LogLine) and text in e.text, "the log line %r" % text)

    def status(self, code, value):
        return self.take_until(lambda e: isinstance(e, olun.StatusEntry) and e.code == code and e.value == value,
                               "%s=%s" % (code.name, value))


def chromium(profile):
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium")
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile,
                 "--window-size=1400,1400", "--hide-scrollbars"):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium's sandbox refuses to run as root
    return webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=options)


def wait(driver, condition, what):
    return WebDriverWait(driver, TIMEOUT, poll_frequency=0.1).until(lambda d: condition(d), "the page never " + what)


def timeline(driver):
    """The rows of the timeline as shown (the page redraws them as lines come)."""
    return driver.execute_script(
        "return [...document.querySelectorAll('#timeline tbody tr')].map(r => [...r.cells].map(c => c.textContent))")


def test_the_page_drives_the_emulator_and_shows_what_the_application_does(olun_bin, screenshot):
    profile = tempfile.mkdtemp(prefix="olun-panel-chromium-")
    emulator = Emulator("--panel", "--fps-interval", "200", "--battery-interval", "300",
                        executable=str(olun_bin / "olun-emulator"), timeout=TIMEOUT)
    with emulator as emu, olun.Session(queued=True, library=str(olun_bin / "libOlun_PC_SDK.so")) as session:
        url = emu.expect({"event": "panel"})["url"]
        assert url.startswith("http://127.0.0.1:")
        app = Application(session)
        app.status(Status.HMD_READY, "1")
        assert session.wait_connected(TIMEOUT)
        driver = chromium(profile)
        try:
            driver.get(url)
            wait(driver, lambda d: d.find_element(By.ID, "stream").text == "live", "went live")
            wait(driver, lambda d: d.execute_script(
                "const c = olunPanel.model.channels; return c.status.clients.size === 1 && c.pipe.clients.size === 1"),
                "showed the application's two connections")

            # The Server fields start empty: a number there would read as the
            # server's current value.
            for field in ("fps", "battery", "server-state-value", "connect-type", "wire-version"):
                assert driver.find_element(By.ID, field).get_attribute("value") == "", field

            # A click on "drop pipe": the application's link breaks and comes back.
            emu.mark()
            driver.find_element(By.ID, "drop-pipe").click()
            app.log("[TambPipeClient] Not Connect")
            app.log("[TambPipeClient] Connect Ready")
            emu.expect({"channel": "pipe", "event": "disconnected", "reason": "dropped by the emulator"})
            emu.expect({"channel": "pipe", "event": "connected"})
            wait(driver, lambda d: d.find_element(By.ID, "answer").text == "\u2713 drop pipe", "acknowledged the drop")

            # FPS set on the page: the application reads 90, the chart ends at 90.
            field = driver.find_element(By.ID, "fps")
            field.clear()
            field.send_keys("90")
            driver.find_element(By.ID, "set-fps").click()
            app.status(Status.FPS, "90")
            assert session.get_status_value(Status.FPS) == 90
            wait(driver, lambda d: d.execute_script("return olunPanel.charts.fps.data[1].at(-1)") == 90,
                 "drew 90 as the FPS chart's last point")

            # What the application sends shows in the timeline, with its value.
            assert session.set_parameters(DeviceType.HMD, "brightness=80")
            emu.expect_command("SET_O2T_PARAMETER_HMD", "brightness=80")
            assert session.enable_passthrough()
            emu.expect_command("EnablePassthrough", True)
            wait(driver, lambda d: any(r[3:5] == ["EnablePassthrough", "true"] for r in timeline(d)) and
                 any(r[3:5] == ["SET_O2T_PARAMETER_HMD", "brightness=80"] for r in timeline(d)),
                 "listed both commands of the application")
            driver.find_element(By.ID, "timeline-filter").send_keys("passthrough")
            wait(driver, lambda d: [r[3] for r in timeline(d)] == ["EnablePassthrough"], "filtered the timeline")
            driver.find_element(By.ID, "timeline-filter").clear()
            driver.find_element(By.ID, "timeline-filter").send_keys(" ")  # clear() fires no input event

            # A command the emulator refuses: its error line, on the page as on standard output.
            driver.find_element(By.ID, "command").send_keys("fps 0")
            driver.find_element(By.ID, "send-command").click()
            emu.expect({"event": "error", "command": "fps 0"})
            wait(driver, lambda d: d.find_element(By.ID, "answer").text.startswith("\u2717 fps 0: "), "showed the error")
            wait(driver, lambda d: "fps 0: fps: expected a number from 1 to 1000" in
                 d.find_element(By.CSS_SELECTOR, "#errors ul").text, "listed the error line")

            # A recording played from the page reaches the application.
            Select(driver.find_element(By.ID, "recording")).select_by_value("examples/recordings/battery.olun")
            speed = driver.find_element(By.ID, "speed")
            speed.clear()
            speed.send_keys("4")
            driver.find_element(By.ID, "play").click()
            emu.expect({"event": "playing", "file": "examples/recordings/battery.olun", "speed": 4})
            for level in ("12", "8", "4", "0"):
                app.status(Status.BATTERY, level)
            emu.expect({"event": "played", "file": "examples/recordings/battery.olun", "stopped": False})
            wait(driver, lambda d: d.execute_script("return olunPanel.charts.battery.data[1].at(-1)") == 0,
                 "drew the recording's last Battery")
            wait(driver, lambda d: d.find_element(By.ID, "playing").text == "nothing plays", "saw the recording end")

            shown = driver.execute_script("""
                const m = olunPanel.model;
                return {status: [...m.channels.status.clients.keys()], pipe: [...m.channels.pipe.clients.keys()],
                        fps: olunPanel.charts.fps.data[1].slice(-3), battery: olunPanel.charts.battery.data[1].slice(-3),
                        timeline: m.timeline.map(e => e.ev.name + '=' + JSON.stringify(e.ev.value)),
                        values: m.values.size, errors: m.errors.length, lines: m.lines.length}""")
            print("the page showed:", shown)
            if screenshot is not None:
                screenshot.parent.mkdir(parents=True, exist_ok=True)
                driver.execute_script("window.scrollTo(0, 0)")
                assert driver.save_screenshot(str(screenshot))
                print("screenshot:", screenshot)
        finally:
            driver.quit()
            shutil.rmtree(profile, ignore_errors=True)


def test_the_page_goes_live_again_and_again_beside_idle_connections(olun_bin):
    """A browser opens connections ahead of need and leaves them idle, and
    other programs may hold some open without a word: the page, loaded
    again and again, still goes live and gets new values at once."""
    profile = tempfile.mkdtemp(prefix="olun-panel-chromium-")
    emulator = Emulator("--panel", "--no-greeting", "--fps-interval", "200",
                        executable=str(olun_bin / "olun-emulator"), timeout=TIMEOUT)
    with emulator as emu:
        url = emu.expect({"event": "panel"})["url"]
        port = int(url.split(":")[2].split("/")[0])
        idle = []
        driver = chromium(profile)
        try:
            for load in range(6):
                # Far more than the panel has request threads, before each load: silent, or
                # with part of a request line.
                for i in range(60):
                    idle.append(socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT))
                    if i % 2:
                        idle[-1].sendall(b"GET /?tok")
                driver.get(url)
                wait(driver, lambda d: d.find_element(By.ID, "stream").text == "live", "went live (load %d)" % load)
                points = driver.execute_script("return olunPanel.charts.fps.data[1].length")
                wait(driver, lambda d: d.execute_script("return olunPanel.charts.fps.data[1].length") > points,
                     "got a new FPS value (load %d)" % load)
        finally:
            driver.quit()
            for connection in idle:
                connection.close()
            shutil.rmtree(profile, ignore_errors=True)
