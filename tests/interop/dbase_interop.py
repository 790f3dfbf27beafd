"""dBASE interoperability with dbfread and python-dbf, both ways.

  dbase_interop.py engine-to-python ENGINE_TOOL WORK_DIR
      The engine writes its suite (interop_engine write-dbase); dbfread and python-dbf must read
      every table exactly as the engine meant to write it (TABLE.dbf.expected.json).
  dbase_interop.py python-to-engine ENGINE_TOOL WORK_DIR
      python-dbf writes tables of each version it knows; the engine must read them as python-dbf
      itself does. Then the engine edits each one (interop_engine edit) and python-dbf and
      dbfread must see the edit.
"""

import datetime
import decimal
import glob
import json
import os
import shutil
import sys

import dbf
import dbfread

from interop_common import Failures, compare_rows, edited, run, run_json

# python-dbf 0.96 refuses dBASE IV tables with memos (version byte 0x8B): "not supported".
PYDBF_UNSUPPORTED_VERSIONS = {0x8B}
VFP_VERSIONS = {0x30, 0x31, 0x32}


def read_dbfread(path):
    table = dbfread.DBF(path, char_decode_errors="strict")
    names = [f.name for f in table.fields if f.type != "0"]
    return names, [[rec[n] for n in names] for rec in table]


# A python-dbf value it could not decode as text (see lenient_pydbf).
UNDECODABLE = "<python-dbf could not decode this value as text>"


def pydbf_value(rec, name):
    try:
        return rec[name]
    except (UnicodeDecodeError, TypeError):  # TypeError: bytes() given the decoded text
        return UNDECODABLE


def read_pydbf(path):
    table = dbf.Table(path)
    table.open(dbf.READ_ONLY)
    try:
        names = list(table.field_names)
        rows = [[pydbf_value(rec, n) for n in names] for rec in table if not dbf.is_deleted(rec)]
    finally:
        table.close()
    return names, rows


def blank_is_null(col, expected, actual):
    """Outside Visual FoxPro's null flags, text and memos have no NULL: a blank C field or an
    empty memo reads as '' (or b'') in one library and as None in another. Only character and
    memo columns use this."""
    return {expected, actual} <= {None, "", b""}


def make_lenient(reader, version, natives, nullable):
    """The differences a reader's known limitations explain, for one table."""

    def lenient(col, e, a):
        if natives[col] in "CMGBP" and blank_is_null(col, e, a):
            return True
        if reader == "dbfread":
            # dbfread 2.0.7 does not apply Visual FoxPro's _NullFlags: a NULL reads as the
            # blank bytes under it (0, '', b'', None).
            if version in VFP_VERSIONS and nullable[col] and e is None:
                return a in (None, "", b"", 0) or a == decimal.Decimal(0)
            # It reads a dBASE IV memo block's length field as the length of the text, but that
            # length counts the block's 8-byte header too: 8 bytes more than the memo holds.
            if version == 0x8B and natives[col] == "M" and isinstance(e, str) \
                    and isinstance(a, str) and len(a) == len(e) + 8:
                return a[:-8] == e
        if reader == "python-dbf":
            # python-dbf treats a FoxPro 2 General field as text unless the field descriptor
            # carries the binary flag (0x04) that python-dbf itself writes; FoxPro 2.6 writes 0
            # there (see the corpus's FPROALL.DBF), and so does the engine. Such a value then
            # fails to decode, or fails to turn the decoded text back into bytes.
            if natives[col] == "G" and version == 0xF5 and isinstance(e, bytes):
                return a == UNDECODABLE
        return False

    return lenient


def check_names(fails, where, expected, actual):
    if [n.upper() for n in expected] != [n.upper() for n in actual]:
        fails.add(where, f"field names {expected} expected, read {actual}")


def engine_to_python(tool, work):
    fails = Failures()
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    run([tool, "write-dbase", work])
    tables = sorted(glob.glob(os.path.join(work, "*.dbf")))
    if not tables:
        fails.add(work, "the engine wrote no tables")
    for path in tables:
        with open(path + ".expected.json", encoding="utf-8") as f:
            model = json.load(f)
        names = [f["name"] for f in model["fields"]]
        natives = [chr(f["native"]) for f in model["fields"]]
        nullable = [f["nullable"] for f in model["fields"]]
        strip = [n == "C" for n in natives]
        with open(path, "rb") as f:
            version = f.read(1)[0]
        name = os.path.basename(path)

        lenient_dbfread = make_lenient("dbfread", version, natives, nullable)
        lenient_pydbf = make_lenient("python-dbf", version, natives, nullable)

        got_names, rows = read_dbfread(path)
        check_names(fails, f"{name} (dbfread)", names, got_names)
        compare_rows(fails, f"{name} (dbfread)", names, model["rows"], rows, strip, lenient_dbfread)
        if version in PYDBF_UNSUPPORTED_VERSIONS:
            print(f"{name}: python-dbf 0.96 cannot open version 0x{version:02X}; dbfread only")
        else:
            got_names, rows = read_pydbf(path)
            check_names(fails, f"{name} (python-dbf)", names, got_names)
            compare_rows(fails, f"{name} (python-dbf)", names, model["rows"], rows, strip,
                         lenient_pydbf)
        print(f"{name}: version 0x{version:02X}, {len(model['rows'])} records compared")
    fails.finish(len(tables))


# ---- python-dbf writes -------------------------------------------------------------------

LATIN = "abcdefghij KLMNOP éüßÆ 0123456789 "
CYRILLIC = "Съешь же ещё этих мягких французских булок. "


def text(n, start, alphabet=LATIN):
    return "".join(alphabet[(start + i) % len(alphabet)] for i in range(n))


def day(i):
    return datetime.date(1 + (i * 53) % 9999, 1 + i % 12, 1 + i % 28)


PYTHON_TABLES = [
    # (file, dbf_type, codepage, field spec, row maker)
    ("db3.dbf", "db3", "cp1252", "name C(20); qty N(5,0); price N(10,2); ratio N(19,9); born D; ok L; notes M",
     lambda i: (text(1 + i % 20, i), i * 7 - 300, round(i * 1.37 - 50, 2), i / 7 if i % 9 else None,
                day(i) if i % 10 else None, [True, False, None][i % 3], text(i * 13 % 1500, i))),
    ("db3_cp866.dbf", "db3", "cp866", "name C(30); note M",
     lambda i: (text(1 + i % 30, i, CYRILLIC), text(i * 11, i, CYRILLIC))),
    ("fp.dbf", "fp", "cp850", "name C(25); amount N(12,3); flt F(15,5); day D; flag L; memo M; pic G",
     lambda i: (text(1 + i % 25, i), i * 1.125 - 40, i / 3 - 7, day(i), i % 2 == 0,
                text(i * 29 % 2000, i), bytes((i * k) % 256 for k in range(i * 5)))),
    ("vfp.dbf", "vfp", "cp1252",
     "name C(20); id I; weight B; price Y; stamp T; day D; flag L; qty N(10,3); note M; pic G",
     lambda i: (text(1 + i % 20, i), i * 100003 - 2000000, i * 0.5 - 3, decimal.Decimal(i * 12345) / 10000,
                datetime.datetime(1950 + i % 100, 1 + i % 12, 1 + i % 28, i % 24, i % 60, (i * 7) % 60),
                day(i), i % 3 == 0, round(i * 0.333, 3), text(i * 17 % 900, i),
                bytes((i + k) % 256 for k in range(i % 7 * 30)))),
    # NULLs through _NullFlags; nullable fields first (see vfp() in dbase_suite.cpp for why).
    ("vfp_null.dbf", "vfp", "cp1252",
     "name C(20) null; price Y null; stamp T null; day D null; flag L null; qty N(10,3) null; "
     "note M null; id I",
     lambda i: tuple(dbf.Null if (i + k) % 4 == 0 else v for k, v in enumerate(
         (text(1 + i % 20, i), decimal.Decimal(i * 12345 - 99999) / 10000,
          datetime.datetime(1990, 1 + i % 12, 1 + i % 28, 12, i % 60, 0), day(i), i % 2 == 0,
          round(i * 1.5 - 20, 3), text(i * 31 % 800, i)))) + (i * 3,)),
]


def write_python_table(path, kind, codepage, spec, make, rows=60):
    table = dbf.Table(path, spec, dbf_type=kind, codepage=codepage)
    table.open(dbf.READ_WRITE)
    for i in range(rows):
        table.append(make(i))
    for rec in table:  # every seventh record deleted (marked)
        if dbf.recno(rec) % 7 == 3:
            dbf.delete(rec)
    table.close()


def python_to_engine(tool, work):
    fails = Failures()
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    for name, kind, codepage, spec, make in PYTHON_TABLES:
        path = os.path.join(work, name)
        write_python_table(path, kind, codepage, spec, make)
        names, own = read_pydbf(path)
        with open(path, "rb") as f:
            version = f.read(1)[0]
        dump = run_json([tool, "dump", path])
        got = [f["name"] for f in dump["fields"]]
        natives = [chr(f["native"]) for f in dump["fields"]]
        check_names(fails, f"{name} (engine)", names, got)
        strip = [n == "C" for n in natives]

        nullable = [f["nullable"] for f in dump["fields"]]
        lenient_text = make_lenient("engine", version, natives, nullable)

        compare_rows(fails, f"{name} (engine reads python-dbf's table)", names, own, dump["rows"],
                     strip, lenient_text)
        # The engine edits python-dbf's table; both libraries must see the edit.
        run([tool, "edit", path])
        want = edited(own)
        _, after = read_pydbf(path)
        compare_rows(fails, f"{name} (python-dbf after the engine's edit)", names, want, after,
                     strip, lenient_text)
        _, after = read_dbfread(path)
        compare_rows(fails, f"{name} (dbfread after the engine's edit)", names, want, after, strip,
                     make_lenient("dbfread", version, natives, nullable))
        print(f"{name}: python-dbf '{kind}', version 0x{version:02X}, {len(own)} records compared")
    fails.finish(len(PYTHON_TABLES))


if __name__ == "__main__":
    if len(sys.argv) != 4 or sys.argv[1] not in ("engine-to-python", "python-to-engine"):
        print(__doc__)
        sys.exit(2)
    mode, tool, work = sys.argv[1:]
    (engine_to_python if mode == "engine-to-python" else python_to_engine)(tool, work)
