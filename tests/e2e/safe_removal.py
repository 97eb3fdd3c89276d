#!/usr/bin/env python3
"""Safe removal through udisks2, for real: a system bus of the test's own (dbus-daemon) with
polkitd, systemd-udevd and udisksd on it, all children of the test; a loop device with a file
system set up and mounted through udisks2; then `rq7-update eject` and the window's "Karte
sicher entfernen" take it off again. The udisks2 cases run in a mount namespace of their own
with a private /run/udisks2, so a udisksd of the system's (on its own bus) neither sees their
mounts nor shares their state. Without root (or with these programs missing) the udisks2
cases skip with the reason; the cases without udisks2 run everywhere."""

import ctypes
import fcntl
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

import suite_result

CLI = None
WINDOW_TEST = None
SERIAL = b"1111111122222222444444448888888800000000000000000000000000000001"
REMOVED = "The card can be removed now !"
NOT_REMOVED = "The card was not removed: "
BUSY = "The card is being updated by another program ! Remove it when the update has ended."
NO_UDISKS = (NOT_REMOVED + "it can be unmounted with the file manager or with umount instead"
             " (udisks2 does not answer on the system bus: ")
FILE_OPEN = (NOT_REMOVED + "a program still has a file open on the card; close it and try again"
             " (udisks2: ")

POLKITD = "/usr/lib/polkit-1/polkitd"
UDEVD = "/lib/systemd/systemd-udevd"
UDISKSD = "/usr/libexec/udisks2/udisksd"
SYSTEM_CONF = "/usr/share/dbus-1/system.conf"
# udisksd's record of what it mounted and set up (the second for mounts that outlive a
# reboot, as under /media), and where it makes mount points.
UDISKS_PRIVATE = (Path("/run/udisks2"), Path("/var/lib/udisks2"), Path("/media"))
CLONE_NEWNS = 0x00020000


def run_cli(env, *args):
    done = subprocess.run([CLI, *args], env=env, capture_output=True, text=True, timeout=300)
    return done.returncode, done.stdout.splitlines(), done.stderr


def mount_points():
    points = set()
    with open("/proc/self/mountinfo", encoding="utf-8") as table:
        for line in table:
            # mountinfo escapes a space in a path as \040
            points.add(line.split()[4].replace("\\040", " "))
    return points


def enter_own_mount_namespace():
    """From here on this process and its children (udisksd, the console driver, the window
    test) see mounts of their own: what udisksd mounts is not the system's, and tmpfs
    mounts keep its records and mount points apart from a system udisksd's, which would
    otherwise clean up mount points it finds in them."""
    if "/" not in mount_points():
        # A chroot: its /run, /var/lib and /media are already its own, apart from the system's,
        # and its root is no mount point that could be made private.
        return
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNS) != 0:
        raise OSError(ctypes.get_errno(), "unshare(CLONE_NEWNS)")
    # Nothing mounted here may travel back to the system's namespace.
    subprocess.run(["mount", "--make-rprivate", "/"], check=True)
    for folder in UDISKS_PRIVATE:
        folder.mkdir(mode=0o755, parents=True, exist_ok=True)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "rq7-udisks", str(folder)],
                       check=True)


def running(name):
    for comm in Path("/proc").glob("[0-9]*/comm"):
        try:
            if comm.read_text().strip() == name:
                return True
        except OSError:
            pass
    return False


def wait_for(condition, what):
    # Guards against a daemon that never comes up; nothing is judged by the time it takes.
    deadline = time.monotonic() + 60
    while not condition():
        if time.monotonic() > deadline:
            raise RuntimeError(f"gave up waiting for {what}")
        time.sleep(0.05)


class PrivateSystemBus:
    """dbus-daemon with the system bus's own policies, listening on a socket of the test's;
    no bus activation, so only the daemons started here are on it."""

    def __init__(self, folder):
        self.folder = Path(folder)
        self.socket = self.folder / "system_bus_socket"
        self.address = f"unix:path={self.socket}"
        self.processes = []
        self.log = open(self.folder / "daemons.log", "wb")

    def config(self):
        text = Path(SYSTEM_CONF).read_text()
        text = re.sub(r"<listen>.*?</listen>", f"<listen>{self.address}</listen>", text)
        text = text.replace("<includedir>system.d</includedir>",
                            "<includedir>/usr/share/dbus-1/system.d</includedir>")
        for dropped in (r"<pidfile>.*?</pidfile>", r"<standard_system_servicedirs/>",
                        r"<servicehelper>.*?</servicehelper>", r"<fork/>"):
            text = re.sub(dropped, "", text)
        if os.geteuid() != 0:
            text = re.sub(r"<user>.*?</user>", "", text)  # only root may switch users
        path = self.folder / "system.conf"
        path.write_text(text)
        return path

    def env(self):
        return {**os.environ, "DBUS_SYSTEM_BUS_ADDRESS": self.address}

    def spawn(self, *command):
        self.processes.append(subprocess.Popen(list(command), env=self.env(), stdout=self.log,
                                               stderr=self.log, stdin=subprocess.DEVNULL))

    def start(self):
        self.spawn("dbus-daemon", f"--config-file={self.config()}", "--nofork")
        wait_for(self.socket.exists, "the bus socket")

    def has_owner(self, name):
        done = subprocess.run(
            ["busctl", "--system", "call", "org.freedesktop.DBus", "/org/freedesktop/DBus",
             "org.freedesktop.DBus", "NameHasOwner", "s", name],
            env=self.env(), capture_output=True, text=True)
        return done.returncode == 0 and done.stdout.strip() == "b true"

    def stop(self):
        for process in reversed(self.processes):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(timeout=20)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        self.processes.clear()
        self.log.close()


def udisks_problem():
    if os.geteuid() != 0:
        return "loop devices and udisksd need root"
    for tool in ("dbus-daemon", "busctl", "udisksctl", "mkfs.ext4", POLKITD, UDEVD, UDISKSD):
        if shutil.which(tool) is None:
            return f"{tool} is not installed (scripts/setup-deps.sh installs it)"
    if not Path(SYSTEM_CONF).exists():
        return f"{SYSTEM_CONF} is missing"
    if not Path("/dev/loop-control").exists():
        return "/dev/loop-control is missing: no loop devices here"
    if shutil.which("mount") is None:
        return "mount is not installed"
    return None


class WithoutUdisks(unittest.TestCase):
    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="rq7-removal-"))
        self.card = self.tmp / "card"
        self.card.mkdir()
        (self.card / "serial.yv5").write_bytes(SERIAL)

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_eject_without_a_system_bus_says_so(self):
        env = {**os.environ, "DBUS_SYSTEM_BUS_ADDRESS": f"unix:path={self.tmp}/no-bus"}
        code, out, err = run_cli(env, "eject", str(self.card))
        self.assertEqual(code, 1, err)
        self.assertEqual(len(out), 1, out)
        self.assertTrue(out[0].startswith(NO_UDISKS), out)

    def test_eject_on_a_bus_without_udisks_names_what_the_bus_said(self):
        if shutil.which("dbus-daemon") is None or not Path(SYSTEM_CONF).exists():
            self.skipTest("dbus-daemon is not installed (scripts/setup-deps.sh installs it)")
        bus = PrivateSystemBus(self.tmp)
        bus.start()
        try:
            code, out, err = run_cli(bus.env(), "eject", str(self.card))
        finally:
            bus.stop()
        self.assertEqual(code, 1, err)
        self.assertEqual(len(out), 1, out)
        self.assertTrue(out[0].startswith(NO_UDISKS), out)
        self.assertIn("org.freedesktop.UDisks2", out[0])


class WithUdisks(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        problem = udisks_problem()
        if problem:
            raise unittest.SkipTest(problem)
        enter_own_mount_namespace()
        cls.tmp = Path(tempfile.mkdtemp(prefix="rq7-udisks-"))
        cls.bus = PrivateSystemBus(cls.tmp)
        try:
            cls.bus.start()
            cls.bus.spawn(POLKITD, "--no-debug")
            if not running("systemd-udevd"):
                cls.bus.spawn(UDEVD)
            cls.bus.spawn(UDISKSD)
            wait_for(lambda: cls.bus.has_owner("org.freedesktop.UDisks2"),
                     "udisksd on the bus")
        except Exception:
            cls.bus.stop()
            shutil.rmtree(cls.tmp, ignore_errors=True)
            raise

    @classmethod
    def tearDownClass(cls):
        cls.bus.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def udisksctl(self, *args, check=True):
        done = subprocess.run(["udisksctl", *args, "--no-user-interaction"], env=self.bus.env(),
                              capture_output=True, text=True, timeout=120)
        if check and done.returncode != 0:
            raise RuntimeError(f"udisksctl {' '.join(args)}: {done.stderr.strip()}")
        return done

    def setUp(self):
        # A fresh 32 MiB card per case, set up and mounted the way a desktop does it.
        self.image = self.tmp / f"{self.id().rsplit('.', 1)[-1]}.img"
        with open(self.image, "wb") as image:
            image.truncate(32 * 1024 * 1024)
        subprocess.run(["mkfs.ext4", "-q", "-L", "RQ7CARD", str(self.image)], check=True)
        done = self.udisksctl("loop-setup", "-f", str(self.image), check=False)
        found = re.search(r"as (/dev/loop\d+)", done.stdout)
        if done.returncode != 0 or not found:
            self.skipTest(f"udisks2 could not set up a loop device: {done.stderr.strip()}")
        self.device = found.group(1)
        done = self.udisksctl("mount", "-b", self.device, check=False)
        found = re.search(r" at (/.+?)\.?$", done.stdout.strip())
        if done.returncode != 0 or not found:
            self.udisksctl("loop-delete", "-b", self.device, check=False)
            self.skipTest(f"udisks2 could not mount the card: {done.stderr.strip()}")
        self.root = found.group(1)
        (Path(self.root) / "serial.yv5").write_bytes(SERIAL)
        self.assertIn(self.root, mount_points())

    def tearDown(self):
        if self.root in mount_points():
            self.udisksctl("unmount", "-b", self.device, check=False)
        self.udisksctl("loop-delete", "-b", self.device, check=False)
        self.image.unlink(missing_ok=True)

    def test_eject_unmounts_the_card(self):
        code, out, err = run_cli(self.bus.env(), "eject", self.root)
        self.assertEqual((code, out), (0, [REMOVED]), err)
        self.assertNotIn(self.root, mount_points())

    def test_eject_is_refused_while_a_command_holds_the_card(self):
        # What a running update holds for its whole run: the flock on the card root.
        held = os.open(self.root, os.O_RDONLY | os.O_DIRECTORY)
        try:
            fcntl.flock(held, fcntl.LOCK_EX)
            code, out, err = run_cli(self.bus.env(), "eject", self.root)
        finally:
            os.close(held)
        self.assertEqual((code, out), (1, [BUSY]), err)
        self.assertIn(self.root, mount_points())

    def test_eject_of_a_card_with_a_file_open_says_so(self):
        with open(Path(self.root) / "serial.yv5", "rb"):
            code, out, err = run_cli(self.bus.env(), "eject", self.root)
        self.assertEqual(code, 1, err)
        self.assertEqual(len(out), 1, out)
        self.assertTrue(out[0].startswith(FILE_OPEN), out)
        self.assertIn("busy", out[0])  # udisks2's own words follow
        self.assertIn(self.root, mount_points())

    def test_eject_of_a_folder_udisks_does_not_know(self):
        folder = self.tmp / "not-a-mount"
        folder.mkdir(exist_ok=True)
        code, out, err = run_cli(self.bus.env(), "eject", str(folder))
        self.assertEqual((code, out),
                         (1, [NOT_REMOVED + f"udisks2 knows no file system mounted at {folder}."]),
                         err)
        self.assertIn(self.root, mount_points())

    def test_the_window_entry_unmounts_the_card(self):
        if WINDOW_TEST is None:
            self.skipTest("built without the window")
        env = {**self.bus.env(), "RQ7_UDISKS_CARD": self.root, "QT_QPA_PLATFORM": "offscreen",
               "QT_LOGGING_RULES": "qt.qpa.*=false"}
        done = subprocess.run([WINDOW_TEST, "entryUnmountsACardMountedThroughUdisks"], env=env,
                              capture_output=True, text=True,
                              timeout=300)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertNotIn("SKIP", done.stdout)
        self.assertNotIn(self.root, mount_points())


if __name__ == "__main__":
    suite_result.run(sys.modules[__name__], verbose=True,
                     window_test_holder=sys.modules[__name__])
