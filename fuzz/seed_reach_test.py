#!/usr/bin/env python3
"""The hand-made seeds of a fuzz target still reach the states they were made for.

A replay only shows that a seed crashes nothing; a seed that a handler change stops at its first
record replays just as quietly, and fuzzing from it starts shallow. This replays each seed of the
target's reach table (fuzz/corpus/<target>.reach, its format is in its header) with the node's log
on, and fails when a seed's text is missing from its log, or when the text shows up already in
the log of the seed's first CUT bytes (then it says nothing about depth).

    seed_reach_test.py REPLAY_PROGRAM CORPUS_DIR REACH_TABLE
"""

import os
import re
import subprocess
import sys
import tempfile

# A replay of one seed takes milliseconds, a sanitizer build's tens of them.
REPLAY_TIMEOUT_S = 120


def read_table(path):
    """(line number, seed, cut, text) of every line; exits on a malformed line."""
    rows = []
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line.strip() or line.lstrip().startswith("#"):
                continue
            parts = line.split(None, 2)
            if len(parts) != 3 or not parts[1].isdigit():
                sys.exit(f"{path}:{number}: want 'seed cut text', got: {line}")
            rows.append((number, parts[0], int(parts[1]), parts[2].strip()))
    return rows


def replay_log(program, path):
    """The node's log of a replay of `path`; exits when the replay itself fails."""
    env = dict(os.environ, SK_FUZZ_LOG="1")
    run = subprocess.run([program, path], env=env, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, timeout=REPLAY_TIMEOUT_S)
    log = run.stdout.decode("utf-8", errors="replace")
    if run.returncode != 0:
        sys.exit(f"replay of {path} failed with status {run.returncode}:\n{log[-4000:]}")
    return log


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    program, corpus, table = sys.argv[1:]
    rows = read_table(table)
    failures = []

    # What a campaign's merge kept is named by its content (40 hex digits), a past finding's
    # input regression-*: neither was made for a state, so only the rest need a line.
    hand_made = sorted(name for name in os.listdir(corpus)
                       if not name.startswith("regression-")
                       and not re.fullmatch(r"[0-9a-f]{40}", name)
                       and os.path.isfile(os.path.join(corpus, name)))
    listed = {seed for _, seed, _, _ in rows}
    for name in hand_made:
        if name not in listed:
            failures.append(f"{name}: no line in {table}: add the text that shows how deep it goes")

    full_logs = {}
    with tempfile.TemporaryDirectory(prefix="seed_reach_") as tmp:
        for number, seed, cut, text in rows:
            path = os.path.join(corpus, seed)
            where = f"{os.path.basename(table)}:{number} {seed}"
            if not os.path.isfile(path):
                failures.append(f"{where}: no such seed in {corpus}")
                continue
            with open(path, "rb") as f:
                data = f.read()
            if not 1 <= cut < len(data):
                failures.append(f"{where}: cut {cut} is not inside the seed's {len(data)} bytes")
                continue
            if seed not in full_logs:
                full_logs[seed] = replay_log(program, path)
            if text not in full_logs[seed]:
                failures.append(f"{where}: stops short: its replay no longer logs \"{text}\"")
            shallow = os.path.join(tmp, f"{seed}.{cut}")
            with open(shallow, "wb") as f:
                f.write(data[:cut])
            if text in replay_log(program, shallow):
                failures.append(f"{where}: \"{text}\" is logged by its first {cut} bytes "
                                "too, so it does not show the seed's depth")

    for failure in failures:
        print(f"FAIL {failure}")
    seeds = len({seed for _, seed, _, _ in rows})
    print(f"{len(rows)} texts of {seeds} seeds checked, {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
