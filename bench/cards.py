"""Memory cards for the benchmark: ext4 on a loop device whose image lives in RAM, optionally
throttled to a slow card's write or read speed through the block I/O controller."""

import os
import subprocess
import time
from pathlib import Path

SHM = Path("/dev/shm")
IMAGE_PREFIX = "rq7-bench-"
MiB = 1024 * 1024


def sh(*argv, check=True):
    result = subprocess.run([str(a) for a in argv], capture_output=True, text=True)
    if check and result.returncode != 0:
        said = (result.stdout + result.stderr).strip()
        raise RuntimeError(f"{' '.join(map(str, argv))} failed: {said}")
    return result


def mounts():
    out = []
    for line in Path("/proc/mounts").read_text().splitlines():
        device, point, fstype, options = line.split()[:4]
        out.append((device, point.replace("\\040", " "), fstype, options.split(",")))
    return out


def unmount(point: str):
    for _ in range(20):
        if sh("umount", point, check=False).returncode == 0:
            return
        time.sleep(0.1)
    sh("umount", "-l", point, check=False)


class LoopCard:
    """ext4 on /dev/loopN backed by a sparse image in /dev/shm, mounted with default options
    (as a desktop would mount a card). Card writes are the loop device's written sectors."""

    def __init__(self, name: str, size: int, mount_dir: Path):
        self.name = name
        self.image = SHM / f"{IMAGE_PREFIX}{os.getpid()}-{name}.img"
        self.loop = None
        self.mountpoint = None
        try:
            self._set_up(-(-size // MiB) * MiB, mount_dir)
        except BaseException:
            self.close()
            raise

    def _set_up(self, size: int, mount_dir: Path):
        with open(self.image, "wb") as f:
            f.truncate(size)
        self.loop = sh("losetup", "--find", "--show", self.image).stdout.strip()
        # Inode tables and journal written now, so that no background initialisation writes
        # to the card while it is measured.
        sh("mkfs.ext4", "-q", "-F", "-m", "0", "-L", "RQ7CARD",
           "-E", "lazy_itable_init=0,lazy_journal_init=0", self.loop)
        mount_dir.mkdir(parents=True, exist_ok=True)
        sh("mount", "-t", "ext4", self.loop, mount_dir)
        self.mountpoint = mount_dir
        self.sysfs = Path("/sys/block") / Path(self.loop).name
        self.majmin = (self.sysfs / "dev").read_text().strip()

    def written_bytes(self) -> int:
        # /sys/block/<dev>/stat: the 7th field is sectors written, in 512-byte units.
        return int((self.sysfs / "stat").read_text().split()[6]) * 512

    def close(self):
        if self.mountpoint is not None:
            unmount(str(self.mountpoint))
            self.mountpoint = None
        if self.loop is not None:
            sh("losetup", "-d", self.loop, check=False)
            self.loop = None
        self.image.unlink(missing_ok=True)


def remove_stale_cards(log):
    """Images of an earlier benchmark that was killed: unmount, detach and delete them."""
    for image in SHM.glob(f"{IMAGE_PREFIX}*.img"):
        try:
            pid = int(image.name[len(IMAGE_PREFIX):].split("-", 1)[0])
        except ValueError:
            continue
        if pid == os.getpid() or Path(f"/proc/{pid}").exists():
            continue
        listed = sh("losetup", "-j", image, check=False).stdout
        for line in listed.splitlines():
            loop = line.split(":", 1)[0]
            for device, point, _, _ in mounts():
                if device == loop:
                    unmount(point)
            majmin = Path(f"/sys/block/{Path(loop).name}/dev")
            if majmin.exists():
                V1Throttle.clear_rule(majmin.read_text().strip())
            sh("losetup", "-d", loop, check=False)
        image.unlink(missing_ok=True)
        log(f"removed the card image {image} of an earlier run (pid {pid})")


# ----------------------------------------------------------------------------------------
# Throttling


class V1Throttle:
    """cgroup v1 blkio: a write limit at the hierarchy's root applies to every writer of the
    device, the kernel's flusher threads included, so a later sync is as slow as the card."""

    ROOT = None

    @classmethod
    def root(cls):
        for _, point, fstype, options in mounts():
            if fstype == "cgroup" and "blkio" in options:
                if (Path(point) / "blkio.throttle.write_bps_device").exists():
                    return Path(point)
        return None

    @classmethod
    def clear_rule(cls, majmin: str):
        root = cls.root()
        if root is None:
            return
        for name in ("blkio.throttle.write_bps_device", "blkio.throttle.read_bps_device"):
            rules = (root / name).read_text().split()
            if majmin in rules[0::2]:
                (root / name).write_text(f"{majmin} 0\n")

    def __init__(self, card: LoopCard, bps: int, direction: str = "write"):
        self.root_dir = self.root()
        self.card = card
        name = f"blkio.throttle.{direction}_bps_device"
        (self.root_dir / name).write_text(f"{card.majmin} {bps}\n")
        self.how = (f"cgroup v1 {name} {card.majmin} {bps} at {self.root_dir} (every "
                    f"{'writer' if direction == 'write' else 'reader'} of the device)")

    def wrap(self, argv):
        return list(argv)

    def close(self):
        self.clear_rule(self.card.majmin)


class V2Throttle:
    """cgroup v2 io.max in a cgroup of our own that the measured commands join. Writes that
    the kernel's flusher threads do for them count against it only where the memory
    controller is enabled beside io (cgroup writeback)."""

    @staticmethod
    def root():
        for _, point, fstype, _ in mounts():
            if fstype == "cgroup2":
                controllers = (Path(point) / "cgroup.controllers").read_text().split()
                if "io" in controllers:
                    return Path(point)
        return None

    def __init__(self, card: LoopCard, bps: int, direction: str = "write"):
        self.root_dir = self.root()
        self.enabled_io = False
        self.group = None
        try:
            self._set_up(card, bps, direction)
        except OSError:
            self.close()
            raise

    def _set_up(self, card: LoopCard, bps: int, direction: str):
        control = self.root_dir / "cgroup.subtree_control"
        if "io" not in control.read_text().split():
            control.write_text("+io\n")
            self.enabled_io = True
        self.group = self.root_dir / f"rq7-bench-{os.getpid()}"
        self.group.mkdir()
        key = "wbps" if direction == "write" else "rbps"
        (self.group / "io.max").write_text(f"{card.majmin} {key}={bps}\n")
        writeback = "memory" in control.read_text().split()
        if direction == "read":
            # Reads are done by the measured process itself, so the group's limit holds them all.
            self.how = f"cgroup v2 io.max {card.majmin} rbps={bps} in {self.group}"
            return
        self.how = (f"cgroup v2 io.max {card.majmin} wbps={bps} in {self.group}; "
                    + ("flusher writes count (memory controller on)" if writeback else
                       "memory controller off: the kernel's own write-back is not throttled"))

    def wrap(self, argv):
        return ["/bin/sh", "-c", 'echo $$ > "$0/cgroup.procs" && exec "$@"', str(self.group),
                *map(str, argv)]

    def close(self):
        if self.group is not None:
            procs = self.group / "cgroup.procs"
            root_procs = self.root_dir / "cgroup.procs"
            for pid in procs.read_text().split() if procs.exists() else []:
                try:
                    root_procs.write_text(pid + "\n")
                except OSError:
                    pass
            for _ in range(20):
                try:
                    self.group.rmdir()
                    break
                except OSError:
                    time.sleep(0.1)
            self.group = None
        if self.enabled_io:
            try:
                (self.root_dir / "cgroup.subtree_control").write_text("-io\n")
            except OSError:
                pass
            self.enabled_io = False


def throttle(card: LoopCard, bps: int, direction: str = "write"):
    """A throttle on the card's writes or reads, or (None, why not)."""
    if os.geteuid() != 0:
        return None, "not root"
    errors = []
    for kind in (V2Throttle, V1Throttle):
        if kind.root() is None:
            continue
        try:
            return kind(card, bps, direction), None
        except OSError as e:
            errors.append(f"{kind.__name__}: {e}")
    if not errors:
        return None, "neither cgroup v2 with the io controller nor cgroup v1 blkio is mounted"
    return None, "; ".join(errors)


def drop_cache(folder: Path):
    """Drops the page cache of every file under folder, so that the next reader reads the card
    itself; other disks' caches and the folder's inodes stay as they are."""
    os.sync()
    for path in folder.rglob("*"):
        if path.is_file() and not path.is_symlink():
            fd = os.open(path, os.O_RDONLY)
            try:
                os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
            finally:
                os.close(fd)
