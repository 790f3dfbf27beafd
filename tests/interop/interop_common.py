"""Shared pieces of the interoperability scripts: running our tools, turning every reader's
values into one comparable form, and reporting differences cell by cell."""

import datetime
import decimal
import json
import math
import os
import subprocess
import sys

MAX_REPORTED = 15

# An expected cell that is not compared (an oracle could not read it either).
SKIP = object()


class Failures:
    """Collects the differences of one script run and prints them with their place."""

    def __init__(self):
        self.count = 0

    def add(self, where, message):
        self.count += 1
        if self.count <= MAX_REPORTED:
            print(f"FAIL {where}: {message}")
        elif self.count == MAX_REPORTED + 1:
            print("... (further differences not shown)")

    def finish(self, checked):
        print(f"{checked} tables checked, {self.count} differences")
        sys.exit(1 if self.count else 0)


def tool_env(args):
    """pxlib 0.6.8 does not free all it allocates (PX_read_primary_index, PX_new3, ...). In a
    sanitizer build those leaks are pxlib's, not ours: leak checking is off for its tool only."""
    if "pxlib" not in os.path.basename(args[0]):
        return None
    env = dict(os.environ)
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    return env


def run_json(args):
    """Runs one of our tools and returns its JSON output; raises with its message on failure."""
    proc = subprocess.run(args, capture_output=True, env=tool_env(args))
    if proc.returncode != 0:
        raise RuntimeError(f"{' '.join(args)} failed: {proc.stderr.decode(errors='replace').strip()}")
    return json.loads(proc.stdout.decode("utf-8"))


def run(args):
    proc = subprocess.run(args, capture_output=True, env=tool_env(args))
    if proc.returncode != 0:
        raise RuntimeError(f"{' '.join(args)} failed: {proc.stderr.decode(errors='replace').strip()}")


def norm_ms(text):
    """'HH:MM:SS' or 'HH:MM:SS.f..' -> 'HH:MM:SS.mmm'."""
    if "." not in text:
        return text + ".000"
    head, frac = text.split(".")
    return head + "." + (frac + "000")[:3]


def norm(value, strip=False):
    """One reader's value -> a plain comparable value: None, bool, Decimal, float, str, bytes,
    or a tagged tuple ('date'|'time'|'timestamp', text)."""
    if value is None or type(value).__name__ == "NullType":  # python-dbf's dbf.Null
        return None
    if isinstance(value, bool):
        return value
    if isinstance(value, int):
        return decimal.Decimal(value)
    if isinstance(value, (float, decimal.Decimal)):
        return value
    if isinstance(value, str):
        return value.rstrip(" \0") if strip else value
    if isinstance(value, (bytes, bytearray)):
        return bytes(value)
    if isinstance(value, datetime.datetime):
        return ("timestamp", value.strftime("%Y-%m-%d %H:%M:%S") + ".%03d" % (value.microsecond // 1000))
    if isinstance(value, datetime.date):
        return ("date", "%04d-%02d-%02d" % (value.year, value.month, value.day))
    if isinstance(value, datetime.time):
        return ("time", value.strftime("%H:%M:%S") + ".%03d" % (value.microsecond // 1000))
    if isinstance(value, dict):  # our tagged JSON
        (tag, text), = value.items()
        if tag == "decimal":
            return decimal.Decimal(text)
        if tag == "hex":
            return bytes.fromhex(text)
        if tag == "date":
            return ("date", text)
        if tag in ("time", "timestamp"):
            return (tag, norm_ms(text))
    raise TypeError(f"cannot compare a value of type {type(value).__name__}: {value!r}")


def same(a, b):
    if a is None or b is None:
        return a is None and b is None
    numeric = (decimal.Decimal, float)
    if isinstance(a, numeric) and isinstance(b, numeric) and not isinstance(a, bool) \
            and not isinstance(b, bool):
        if isinstance(a, float) or isinstance(b, float):
            x, y = float(a), float(b)
            return x == y or math.isclose(x, y, rel_tol=1e-12, abs_tol=1e-9)
        return a == b
    return type(a) is type(b) and a == b


def show(v):
    text = repr(v)
    return text if len(text) < 120 else text[:100] + f"... ({len(text)} chars)"


def compare_rows(fails, where, names, expected, actual, strip, lenient=None):
    """Compares two lists of rows (already normalised). `lenient(col, exp, act)` may accept a
    difference that a reader's documented limitation explains."""
    if len(expected) != len(actual):
        fails.add(where, f"{len(expected)} rows expected, {len(actual)} read")
    for r, (erow, arow) in enumerate(zip(expected, actual)):
        if len(erow) != len(arow):
            fails.add(f"{where} row {r + 1}", f"{len(erow)} values expected, {len(arow)} read")
            continue
        for c, (e, a) in enumerate(zip(erow, arow)):
            if e is SKIP:
                continue
            e, a = norm(e, strip[c]), norm(a, strip[c])
            if same(e, a) or (lenient and lenient(c, e, a)):
                continue
            fails.add(f"{where} row {r + 1} field {names[c]}", f"expected {show(e)}, read {show(a)}")


def edited(rows, keyed=False):
    """What the engine's `edit` command does to a table's rows (see engine_tool.cpp)."""
    rows = [list(r) for r in rows]
    last = rows[0][-1]
    if isinstance(last, str):
        rows[0][-1] = "edited"
    elif isinstance(last, (bytes, bytearray)):
        rows[0][-1] = b"edited"
    elif isinstance(last, bool):
        rows[0][-1] = not last
    elif isinstance(last, int):
        rows[0][-1] = last + 1
    elif isinstance(last, float):
        rows[0][-1] = last + 0.5
    second = rows.pop(1)
    rows.insert(1 if keyed else len(rows), second)
    return rows
