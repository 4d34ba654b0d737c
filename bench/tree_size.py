"""The bytes of the files below a directory, and, run as a program, their
peak while something else runs:

    python3 tree_size.py DIR

polls DIR every 50 ms until its standard input closes, then prints the
largest size seen. The benchmark runs it as a process of its own: in the
benchmark's process the walks would hold the interpreter's lock for the
relay's threads, and slow the subject's connections down (a subject with
many temporary files most)."""

import os
import select
import sys


def tree_bytes(path):
    """The sizes of the files below path, added up (files that vanish
    during the walk count as nothing); a file with holes counts with the
    blocks it has."""
    total = 0
    for dirpath, _, filenames in os.walk(path):
        for name in filenames:
            try:
                st = os.lstat(os.path.join(dirpath, name))
            except OSError:
                continue
            total += min(st.st_size, st.st_blocks * 512)
    return total


def poll_peak(path):
    peak = 0
    while True:
        peak = max(peak, tree_bytes(path))
        ready, _, _ = select.select([sys.stdin], [], [], 0.05)
        if ready and not os.read(sys.stdin.fileno(), 1):
            return peak


if __name__ == "__main__":
    print(poll_peak(sys.argv[1]))
