#!/usr/bin/env python3
"""The window on a display of its own (Xvfb with openbox), read and driven through the
accessibility bus (AT-SPI) as a screen reader does, against a stock HTTP server; a private
session bus carries the accessibility bus and a notification service stand-in that records
what it is sent.

    window_desktop.py --window PATH_OF_RQ7_Update_Tool
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

import suite_result
from cli_stock_server import FOLDER, SERIAL, StockServer, content

WINDOW = None
HERE = Path(__file__).resolve().parent
LAUNCHER = "/usr/libexec/at-spi-bus-launcher"
NEEDED = ["Xvfb", "openbox", "dbus-daemon", "xmessage", "xwininfo", "xprop"]
PACKAGES = "xvfb openbox dbus-daemon x11-utils at-spi2-core python3-pyatspi python3-dbus"


def missing_tools():
    missing = [tool for tool in NEEDED if shutil.which(tool) is None]
    if not Path(LAUNCHER).exists():
        missing.append(LAUNCHER)
    try:
        import dbus  # noqa: F401
        import gi
        gi.require_version("Atspi", "2.0")
        from gi.repository import Atspi  # noqa: F401
    except (ImportError, ValueError):
        missing.append("Atspi and dbus for Python")
    return missing


def wait_for(predicate, what, timeout=30):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what() if callable(what) else what}")
        time.sleep(0.1)


class Desktop:
    """Xvfb, a session bus with the accessibility bus on it, openbox and the stand-in."""

    def __init__(self, tmp):
        self.processes = []
        self.env = dict(os.environ)
        self.env.pop("QT_QPA_PLATFORM", None)
        try:
            bus = self.start(["dbus-daemon", "--session", "--nofork", "--print-address"],
                             stdout=subprocess.PIPE, text=True)
            self.env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().strip()
            self.record = tmp / "notifications.jsonl"
            standin = self.start([sys.executable, str(HERE / "notification_standin.py"),
                                  str(self.record)], stdout=subprocess.PIPE, text=True)
            if standin.stdout.readline().strip() != "ready":
                raise RuntimeError("the notification stand-in did not start")
            display = self.free_display()
            self.start(["Xvfb", display, "-screen", "0", "1024x768x24", "-nolisten", "tcp"])
            self.env["DISPLAY"] = display
            wait_for(lambda: subprocess.run(["xwininfo", "-root"], env=self.env,
                                            capture_output=True).returncode == 0,
                     "the display")
            self.start([LAUNCHER, "--launch-immediately"])
            self.start(["openbox", "--sm-disable"])
            # A window mapped before the window manager runs is managed but never focused.
            wait_for(lambda: b"window id" in subprocess.run(
                ["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=self.env,
                capture_output=True).stdout, "the window manager")
        except BaseException:
            self.stop()
            raise
        # Qt speaks to the accessibility bus only when told that something listens.
        self.env["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1"

    @staticmethod
    def free_display():
        for number in range(70, 200):
            if not Path(f"/tmp/.X11-unix/X{number}").exists() and \
                    not Path(f"/tmp/.X{number}-lock").exists():
                return f":{number}"
        raise RuntimeError("no free display number")

    def start(self, command, **options):
        process = subprocess.Popen(command, env=self.env, stdin=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, **options)
        self.processes.append(process)
        return process

    def notifications(self):
        if not self.record.exists():
            return []
        return [json.loads(line) for line in self.record.read_text().splitlines()]

    def stop(self):
        for process in reversed(self.processes):
            process.terminate()
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()


def find(node, predicate, depth=0):
    """The first accessible below node (itself included) for which predicate holds, from
    what the window says now, not from what the library kept of earlier answers."""
    if node is None or depth > 30:
        return None
    try:
        if depth == 0:
            node.clear_cache()
        if predicate(node):
            return node
        count = node.get_child_count()
    except Exception:  # noqa: BLE001 - a node that went away meanwhile
        return None
    for i in range(count):
        try:
            child = node.get_child_at_index(i)
        except Exception:  # noqa: BLE001
            continue
        found = find(child, predicate, depth + 1)
        if found is not None:
            return found
    return None


def tree(node, Atspi, depth=0):
    """The accessible tree as text: role, name and states, for a failure's message."""
    states = [s.value_nick for s in Atspi.StateType.__enum_values__.values()
              if node.get_state_set().contains(s)] if depth < 30 else []
    lines = ["  " * depth + f"{node.get_role_name()} {node.get_name()!r} {' '.join(states)}"]
    for i in range(node.get_child_count()):
        child = node.get_child_at_index(i)
        if child is not None:
            lines += tree(child, Atspi, depth + 1)
    return lines


def names_below(node):
    names = []
    find(node, lambda n: names.append(n.get_name()) and False)
    return names


class WindowThroughAtSpi(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        missing = missing_tools()
        if WINDOW is None or missing:
            raise unittest.SkipTest("needs the window (--window) and " +
                                    ", ".join(missing or ["its path"]) +
                                    f" (Debian packages {PACKAGES})")
        cls.tmp = Path(tempfile.mkdtemp(prefix="rq7-desktop-"))
        tree = cls.tmp / "server"
        cls.files = {f"{FOLDER}/security.yv5": content(5000, 1),
                     f"{FOLDER}/Resources.YV5": content(3 * 1024 * 1024, 2),
                     f"{FOLDER}/update.yv5": content(1001, 3)}
        for name, data in cls.files.items():
            (tree / name).parent.mkdir(parents=True, exist_ok=True)
            (tree / name).write_bytes(data)
        cls.server = StockServer(tree)
        try:
            cls.desktop = Desktop(cls.tmp)
        except BaseException:
            cls.server.stop()
            raise
        # The accessibility library finds its bus through these, read when first used.
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = cls.desktop.env["DBUS_SESSION_BUS_ADDRESS"]
        os.environ["DISPLAY"] = cls.desktop.env["DISPLAY"]
        import gi
        gi.require_version("Atspi", "2.0")
        from gi.repository import Atspi
        cls.Atspi = Atspi

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.desktop.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def start_window(self):
        config = self.tmp / "config/rq7-update"
        config.mkdir(parents=True, exist_ok=True)
        (config / "rq7-update.conf").write_text(f"server={self.server.url}\n")
        env = dict(self.desktop.env, XDG_CONFIG_HOME=str(self.tmp / "config"),
                   XDG_STATE_HOME=str(self.tmp / "state"),
                   XDG_CACHE_HOME=str(self.tmp / "cache"))
        window = subprocess.Popen([WINDOW], env=env, stdin=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)

        def end():
            if window.poll() is None:
                window.kill()
            window.wait()
        self.addCleanup(end)
        Atspi = self.Atspi

        def application():
            desktop = Atspi.get_desktop(0)
            for i in range(desktop.get_child_count()):
                app = desktop.get_child_at_index(i)
                if app is not None and app.get_name() == "RQ7_Update_Tool":
                    return app
            return None
        return window, wait_for(application, "the window on the accessibility bus")

    def role(self, app, role, name=None):
        return wait_for(lambda: find(app, lambda n: n.get_role() == role and
                                     (name is None or n.get_name() == name)),
                        f"{role.value_nick} {name or ''}")

    def test_a_screen_reader_reads_and_runs_the_window(self):
        Atspi = self.Atspi
        card = self.tmp / "card"
        card.mkdir()
        (card / "serial.yv5").write_bytes(SERIAL)
        window, app = self.start_window()

        # The field takes its label's name, the bar has its own and says its value.
        combo = self.role(app, Atspi.Role.COMBO_BOX)
        self.assertEqual(combo.get_name(), "RQ7 Drive Letter")
        bar = self.role(app, Atspi.Role.PROGRESS_BAR)
        self.assertEqual(bar.get_name(), "Update progress")
        self.assertEqual(bar.get_value_iface().get_current_value(), 0)
        for name in ("Update RQ7 Manuals + Database", "Update RQ7 Software"):
            self.role(app, Atspi.Role.PUSH_BUTTON, name)
        field = find(combo, lambda n: n.get_role() == Atspi.Role.TEXT)
        self.assertIsNotNone(field, "the field's text")
        self.assertEqual(field.get_name(), "RQ7 Drive Letter")
        focused = wait_for(lambda: find(app, lambda n: n.get_state_set().contains(
            Atspi.StateType.FOCUSED)), lambda: "the focus\n" + "\n".join(tree(app, Atspi)), timeout=10)
        self.assertEqual(focused.get_name(), "RQ7 Drive Letter", "the focus starts in the field")

        # Another window takes the focus: the run then ends unseen.
        other = subprocess.Popen(["xmessage", "another window"], env=self.desktop.env,
                                 stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def end_other():
            other.kill()
            other.wait()
        self.addCleanup(end_other)
        wait_for(lambda: not find(app, lambda n: n.get_state_set().contains(
            Atspi.StateType.ACTIVE)), "another window to be the active one", timeout=20)

        field.get_editable_text_iface().set_text_contents(str(card))
        software = self.role(app, Atspi.Role.PUSH_BUTTON, "Update RQ7 Software")
        software.get_action_iface().do_action(0)
        box = self.role(app, Atspi.Role.ALERT)
        self.assertIn("Done !", names_below(box))
        wait_for(self.desktop.notifications, "the notification")
        note = self.desktop.notifications()[0]
        self.assertEqual((note["app_name"], note["summary"], note["body"]),
                         ("RQ7_Update_Tool", "RQ7_Update_Tool", "Done !"))
        ok = find(box, lambda n: n.get_role() == Atspi.Role.PUSH_BUTTON)
        ok.get_action_iface().do_action(0)
        wait_for(lambda: not find(app, lambda n: n.get_role() == Atspi.Role.ALERT),
                 "the box to close")

        # The numbers are gone at the end; the card has what the server has, and the log
        # the run.
        self.assertEqual(bar.get_value_iface().get_current_value(), 0)
        self.assertEqual(bar.get_description(), "")
        for name, data in self.files.items():
            card_name = Path(name).name.replace("update.yv5", "update.YV5")
            self.assertEqual((card / card_name).read_bytes(), data, card_name)
        log = (self.tmp / "state/rq7-update/log").read_text()
        self.assertIn(f" RQ7_Update_Tool software\ncards: {card}\nserver: {self.server.url}\n"
                      "  Done !\n", log)
        window.terminate()
        window.wait(timeout=20)


if __name__ == "__main__":
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--window")
    known, rest = parser.parse_known_args()
    WINDOW = os.path.abspath(known.window) if known.window else None
    suite_result.main([sys.argv[0]] + rest)
