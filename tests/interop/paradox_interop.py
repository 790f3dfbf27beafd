"""Paradox interoperability with pxlib, both ways.

  paradox_interop.py engine-to-pxlib ENGINE_TOOL PXLIB_TOOL WORK_DIR
      The engine writes its suite (keyed tables grown by splits and emptied by deletes, memos and
      blobs of every size class, a keyed table at each level the engine creates in code page
      850); pxlib must read each table as the engine meant to write it, at its level and page.
  paradox_interop.py pxlib-to-engine ENGINE_TOOL PXLIB_TOOL WORK_DIR
      pxlib writes 7.0 and 5.0 tables (keyed ones in key order with their .px); the engine must
      read what pxlib was asked to write. Then the engine edits the tables without autoincrement
      and pxlib must read the edit.
  paradox_interop.py pxlib-reads-corpus PXLIB_TOOL CORPUS_DIR
      Our pxlib reader, with its work-arounds, reproduces the corpus oracle for the generated
      tables: the check that keeps the other two honest.
"""

import glob
import json
import os
import shutil
import sys

from interop_common import SKIP, Failures, compare_rows, edited, run, run_json

ALPHA = 0x01
AUTOINC = 0x16


def load(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def check_layout(fails, where, model, got):
    want = [(f["name"].upper(), f["native"]) for f in model["fields"]]
    have = [(f["name"].upper(), f["native"]) for f in got["fields"]]
    if want != have:
        fails.add(where, f"fields {want} expected, read {have}")
    if model["key_fields"] != got["key_fields"]:
        fails.add(where, f"{model['key_fields']} key fields expected, read {got['key_fields']}")


def compare_with_index(fails, where, names, want, got, strip):
    """The rows pxlib read along the block chain and, for keyed tables, those it found by walking
    the table's .px (see dump_by_index in pxlib_tool.c)."""
    compare_rows(fails, where, names, want, got["rows"], strip)
    if "index_rows" in got:
        compare_rows(fails, where + " through the .px", names, want, got["index_rows"], strip)
    elif got["key_fields"] > 0:
        fails.add(where, "keyed table without a .px that pxlib can use")


def strip_of(model):
    return [f["native"] == ALPHA for f in model["fields"]]


def engine_to_pxlib(engine, pxlib, work):
    fails = Failures()
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    run([engine, "write-paradox", work])
    tables = sorted(glob.glob(os.path.join(work, "*.db")))
    if not tables:
        fails.add(work, "the engine wrote no tables")
    for path in tables:
        name = os.path.basename(path)
        model = load(path + ".expected.json")
        got = run_json([pxlib, "dump", path])
        check_layout(fails, f"{name} (pxlib)", model, got)
        names = [f["name"] for f in model["fields"]]
        compare_with_index(fails, f"{name} (pxlib)", names, model["rows"], got, strip_of(model))
        # levelNN_cpCCC.db: the level and code page the engine was asked for.
        if name.startswith("level"):
            level, cp = name[5:-3].split("_cp")
            if got["version"] != int(level) or (int(level) >= 40 and got["codepage"] != int(cp)):
                fails.add(f"{name} (pxlib)", f"version {got['version']} and code page "
                          f"{got['codepage']} read, {level} and {cp} asked for")
        print(f"{name}: version {got['version']}, code page {got['codepage']}, "
              f"{len(model['rows'])} records compared")
    fails.finish(len(tables))


def pxlib_to_engine(engine, pxlib, work):
    fails = Failures()
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    run([pxlib, "write", work])
    tables = sorted(glob.glob(os.path.join(work, "*.db")))
    if not tables:
        fails.add(work, "pxlib wrote no tables")
    for path in tables:
        name = os.path.basename(path)
        model = load(path + ".expected.json")
        names = [f["name"] for f in model["fields"]]
        strip = strip_of(model)
        own = run_json([pxlib, "dump", path])
        compare_with_index(fails, f"{name} (pxlib's own reading)", names, model["rows"], own, strip)
        got = run_json([engine, "dump", path])
        check_layout(fails, f"{name} (engine)", model, got)
        compare_rows(fails, f"{name} (engine)", names, model["rows"], got["rows"], strip)
        if all(f["native"] != AUTOINC for f in model["fields"]):
            run([engine, "edit", path])
            want = edited(model["rows"], keyed=model["key_fields"] > 0)
            after = run_json([pxlib, "dump", path])
            compare_with_index(fails, f"{name} (pxlib after the engine's edit)", names, want,
                               after, strip)
        print(f"{name}: version {own['version']}, {len(model['rows'])} records compared")
    fails.finish(len(tables))


# Oracle values are plain JSON; these field types carry a tag in our dumps.
TAGS = {0x02: "date", 0x14: "time", 0x15: "timestamp", 0x17: "decimal",
        0x0D: "hex", 0x0F: "hex", 0x10: "hex", 0x18: "hex"}
FMTMEMO = 0x0E


def oracle_value(code, value, encoding):
    if value is None:
        return None
    if isinstance(value, dict) and "$error" in value:
        return SKIP
    if code == FMTMEMO:
        return bytes.fromhex(value).decode(encoding)
    if code in TAGS:
        return {TAGS[code]: value}
    return value


def pxlib_reads_corpus(pxlib, corpus):
    fails = Failures()
    # Tables written by pxlib and by real Paradox programs whose text is in their header's code page.
    tables = sorted(glob.glob(os.path.join(corpus, "paradox", "generated", "*.db"))
                    + glob.glob(os.path.join(corpus, "paradox", "paradoxdriver", "fields", "*.db")))
    checked = 0
    for path in tables:
        oracle = load(path + ".oracle.json")
        if oracle["encrypted"]:
            continue  # pxlib needs the password; that is the engine's business, not this tool's
        name = os.path.basename(path)
        got = run_json([pxlib, "dump", path])
        codes = [f["type_code"] for f in oracle["fields"]]
        names = [f["name"] for f in oracle["fields"]]
        want = []
        for rec in oracle["records"]:
            row = [oracle_value(c, v, oracle["text_encoding"]) for c, v in zip(codes, rec)]
            want.append(row)
        compare_rows(fails, f"{name} (pxlib tool vs oracle)", names, want, got["rows"],
                     [c == ALPHA for c in codes])
        checked += 1
    fails.finish(checked)


if __name__ == "__main__":
    mode = sys.argv[1] if len(sys.argv) > 1 else ""
    if mode == "engine-to-pxlib" and len(sys.argv) == 5:
        engine_to_pxlib(*sys.argv[2:])
    elif mode == "pxlib-to-engine" and len(sys.argv) == 5:
        pxlib_to_engine(*sys.argv[2:])
    elif mode == "pxlib-reads-corpus" and len(sys.argv) == 4:
        pxlib_reads_corpus(*sys.argv[2:])
    else:
        print(__doc__)
        sys.exit(2)
