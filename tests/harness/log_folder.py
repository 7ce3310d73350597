"""Reading the application's log folder back: its size, and every line of its
history (log.txt, log.1.txt, generations waiting for their archive and the
ZIP archives)."""

import contextlib
import glob
import os
import zipfile

__all__ = ["folder_bytes", "history_lines"]


def folder_bytes(folder):
    """The bytes of every file below `folder` (archives included)."""
    total = 0
    for root, _, files in os.walk(folder):
        for name in files:
            with contextlib.suppress(OSError):
                total += os.path.getsize(os.path.join(root, name))
    return total


def history_lines(folder):
    """Every line of the log's history in `folder` once. A generation read twice
    while it moves on to its archive (as log.1.txt, as a detached generation, in
    its ZIP file) counts once: files of the same text are one generation."""
    texts = []
    for path in sorted(glob.glob(os.path.join(folder, "log*.txt"))):
        with contextlib.suppress(OSError), open(path, encoding="utf-8", errors="replace") as f:
            texts.append(f.read())
    for path in sorted(glob.glob(os.path.join(folder, "archive", "*.zip"))):
        with contextlib.suppress(zipfile.BadZipFile, OSError), zipfile.ZipFile(path) as z:
            for name in z.namelist():
                texts.append(z.read(name).decode("utf-8", errors="replace"))
    lines = []
    for text in dict.fromkeys(texts):
        lines += text.splitlines()
    return lines
