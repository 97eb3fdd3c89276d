"""The server trees the benchmark serves, and the checks of what landed on a card."""

import random
from dataclasses import dataclass, field
from pathlib import Path

KiB = 1024
MiB = 1024 * 1024
SEED = 7

# Groups XOR to 00000004 and 0000000C, so the device folder is 000000040000000C.
SERIAL = b"0000000100000002000000030000000400000005000000060000000700000008"
FOLDER_ID = "000000040000000C"
SOFTWARE_FILES = [  # (name on the server, name on the card)
    ("security.yv5", "security.yv5"),
    ("Resources.YV5", "Resources.YV5"),
    ("update.yv5", "update.YV5"),
]
TEMP_PREFIX = ".rq7-"


@dataclass
class Sizes:
    manuals: int = 300
    database: int = 40 * MiB
    small_files: int = 10_000
    big: int = 1024 * MiB
    software_each: int = 5 * MiB

    @staticmethod
    def quick():
        return Sizes(manuals=30, database=4 * MiB, small_files=500, big=64 * MiB,
                     software_each=1 * MiB)


@dataclass
class Workload:
    key: str
    title: str
    folder: str          # under the server root; the tool's --server is URL + folder + "/"
    command: str         # rq7-update command: manuals or software
    files: list = field(default_factory=list)  # (path under folder, path on the card)
    second: bool = False  # measured on a card that is already up to date
    over: bool = False    # measured over the files' old copies on the card

    @property
    def source_dir(self) -> str:
        return "DATA" if self.command == "manuals" else f"UUU/{FOLDER_ID}"

    def fetched(self):
        """(path under folder, path in a peer's output folder) of every URL a peer fetches:
        the list first for manuals, as the tool does."""
        head = [("DATA/FILELIST.TXT", "FILELIST.TXT")] if self.command == "manuals" else []
        cut = len(self.source_dir) + 1
        return head + [(server, server[cut:]) for server, _ in self.files]

    def cut_dirs(self) -> int:
        return 1 + self.source_dir.count("/") + 1

    def total_bytes(self, www: Path) -> int:
        return sum((www / self.folder / s).stat().st_size for s, _ in self.files)


WORKLOADS = {
    "update": ("update set", "update", "manuals", False),
    "small": ("small files", "small", "manuals", False),
    "small2k": ("2,000 small files", "small2k", "manuals", False),
    "big": ("one large file", "big", "manuals", False),
    "bigover": ("one large file over its old copy", "big", "manuals", False),
    "software": ("software set", "software", "software", False),
    "second": ("second run on an up-to-date card, update set", "update", "manuals", True),
}


def write_random(path: Path, rng: random.Random, size: int, head: bytes = b""):
    # In pieces, so that this process stays small: its size at fork time is the floor of
    # every peak RSS measured.
    path.parent.mkdir(parents=True, exist_ok=True)
    with open(path, "wb") as f:
        f.write(head)
        left = size - len(head)
        while left > 0:
            piece = min(left, 1 * MiB)
            f.write(rng.randbytes(piece))
            left -= piece


def write_list(data: Path, entries):
    assert all(len(e) + 2 <= 100 for e in entries)
    (data / "FILELIST.TXT").write_bytes("".join(e + "\r\n" for e in entries).encode())


def generate(www: Path, folder: str, sizes: Sizes):
    """Writes one server folder; returns the (path under folder, card path) of its files."""
    rng = random.Random(f"{SEED}-{folder}")
    root = www / folder
    pdf = b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n"
    entries = []
    if folder == "software":
        files = []
        for server_name, card_name in SOFTWARE_FILES:
            size = sizes.software_each + rng.randint(-sizes.software_each // 20,
                                                      sizes.software_each // 20)
            write_random(root / "UUU" / FOLDER_ID / server_name, rng, size)
            files.append((f"UUU/{FOLDER_ID}/{server_name}", card_name))
        return files
    data = root / "DATA"
    if folder == "update":
        for i in range(1, sizes.manuals + 1):
            name = f"Instructions/manual_{i:04d}.pdf"
            # Random bytes stand in for compressed PDF streams: nothing on the way shrinks them.
            write_random(data / name, rng, rng.randint(50 * KiB, 500 * KiB), pdf)
            entries.append(name)
        write_random(data / "DB" / "rq7.db", rng, sizes.database, b"SQLite format 3\x00")
        entries.append("DB/rq7.db")
    elif folder in ("small", "small2k"):
        count = sizes.small_files if folder == "small" else min(2000, sizes.small_files)
        for i in range(1, count + 1):
            name = f"Instructions/sheet_{i:05d}.pdf"
            write_random(data / name, rng, rng.randint(2 * KiB, 20 * KiB), pdf)
            entries.append(name)
    elif folder == "big":
        write_random(data / "DB" / "archive.db", rng, sizes.big, b"SQLite format 3\x00")
        entries.append("DB/archive.db")
    else:
        raise ValueError(folder)
    write_list(data, entries)
    return [(f"DATA/{e}", e) for e in entries]


def make_workload(key: str, files_by_folder) -> Workload:
    title, folder, command, second = WORKLOADS[key]
    return Workload(key, title, folder, command, files_by_folder[folder], second,
                    over=key == "bigover")


def warm_cache(root: Path):
    # The server side comes from memory in every run, the first one included.
    for path in root.rglob("*"):
        if path.is_file():
            with open(path, "rb") as f:
                while f.read(1 * MiB):
                    pass


# ----------------------------------------------------------------------------------------
# Checks


def same_bytes(a: Path, b: Path) -> bool:
    try:
        if a.stat().st_size != b.stat().st_size:
            return False
        with open(a, "rb") as fa, open(b, "rb") as fb:
            while True:
                x = fa.read(1 * MiB)
                if x != fb.read(1 * MiB):
                    return False
                if not x:
                    return True
    except OSError:
        return False


def check_card(card: Path, www: Path, w: Workload):
    """Problems with a card after rq7-update: every file equal to the server's byte for byte,
    nothing else in the folders it manages, no temporary left anywhere."""
    problems = []
    for server, on_card in w.files:
        if not same_bytes(card / on_card, www / w.folder / server):
            problems.append(f"{on_card} missing or different from the server's copy")
    if w.command == "manuals":
        expected = {Path(c) for _, c in w.files}
        for folder in ("Instructions", "DB"):
            if (card / folder).is_dir():
                for path in (card / folder).iterdir():
                    if path.relative_to(card) not in expected:
                        problems.append(f"unexpected file on the card: {path.relative_to(card)}")
    for path in card.rglob(f"{TEMP_PREFIX}*"):
        problems.append(f"temporary left on the card: {path.relative_to(card)}")
    return problems


def check_peer(dest: Path, www: Path, w: Workload):
    """Problems with what a peer command wrote: every fetched file there at the server's size."""
    problems = []
    for server, local in w.fetched():
        want = (www / w.folder / server).stat().st_size
        got = dest / local
        if not got.is_file() or got.stat().st_size != want:
            problems.append(f"{local} missing or not {want} bytes")
    return problems
