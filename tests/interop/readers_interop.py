"""dBASE interoperability with GDAL (OGR) and LibreOffice, both ways.

  readers_interop.py engine-to-readers ENGINE_TOOL TESSALY_SQL WORK_DIR
      Tables the engine makes (its dBASE III, IV and IV-with-memo suite, and a table CREATE TABLE
      makes with FLOAT, NUMERIC, DATE, BOOLEAN, CHAR and memo columns) must read in GDAL and in
      LibreOffice exactly as the engine meant to write them.
  readers_interop.py readers-to-engine ENGINE_TOOL TESSALY_SQL WORK_DIR
      GDAL writes a UTF-8 table (with its .cpg) and LibreOffice a cp850 table without a code
      page mark; the engine must read each as its maker does (the cp850 one through --codepage),
      edit it, and the maker must read the edit.
A reader that is not installed is skipped with a message naming it; one that is installed and
disagrees fails the test.
"""

import datetime
import decimal
import glob
import json
import os
import shutil
import subprocess
import sys

from interop_common import Failures, compare_rows, edited, run, run_json

try:
    from osgeo import ogr
    ogr.UseExceptions()
except ImportError:
    ogr = None

SOFFICE = shutil.which("soffice") or shutil.which("libreoffice")
# The dBase filter's option is the code page as LibreOffice's text encoding number
# (rtl_TextEncoding: 1 MS_1252, 4 IBM_850, 30 IBM_866, 76 UTF-8) or one of its old names
# (ANSI, IBMPC_850, ...); any other text, "IBM_850" included, silently means MS_1252.
LO_CHARSETS = {1252: "1", 850: "4", 866: "30", 65001: "76"}
# Field types each reader understands; memo (M) only LibreOffice.
GDAL_TYPES = "CNFDL"
LO_TYPES = "CNFDLM"
LEVELS = {0x03, 0x83, 0x8B}  # dBASE III and IV: what both read


SKIPPED = []


def skip(reader, why):
    print(f"SKIPPED {reader}: {why}")
    SKIPPED.append(reader)


def finish(fails, checked):
    """Differences fail the test; else a reader that is not installed skips it (CTest: 77)."""
    if fails.count == 0 and SKIPPED:
        print(f"{checked} comparisons, 0 differences; not checked with {', '.join(SKIPPED)}")
        sys.exit(77)
    fails.finish(checked)


def gdal_read(path):
    ds = ogr.Open(path)
    layer = ds.GetLayer(0)
    defn = layer.GetLayerDefn()
    names = [defn.GetFieldDefn(i).GetName() for i in range(defn.GetFieldCount())]
    rows = []
    for feature in layer:
        row = []
        for i in range(len(names)):
            row.append(gdal_value(feature, i, defn.GetFieldDefn(i)))
        rows.append(row)
    return names, rows


def gdal_value(feature, i, fdefn):
    if not feature.IsFieldSetAndNotNull(i):
        return None
    t = fdefn.GetType()
    if t == ogr.OFTDate:
        y, m, d, *_ = feature.GetFieldAsDateTime(i)
        return datetime.date(y, m, d)
    if t in (ogr.OFTInteger, ogr.OFTInteger64):
        if fdefn.GetSubType() == ogr.OFSTBoolean:
            return bool(feature.GetFieldAsInteger(i))
        return feature.GetFieldAsInteger64(i)
    if t == ogr.OFTReal:
        # The double itself: GDAL's text rounds it to the field's decimals.
        return decimal.Decimal(repr(feature.GetFieldAsDouble(i)))
    text = feature.GetFieldAsString(i)
    if fdefn.GetWidth() == 1 and text in ("T", "F", "?", "t", "f", "Y", "N", "y", "n"):
        return None if text == "?" else text in ("T", "t", "Y", "y")
    return text


def lo_convert(paths, charset, out):
    """LibreOffice reads the tables (in one run) and writes each as CSV with raw values."""
    os.makedirs(out, exist_ok=True)
    env = dict(os.environ, HOME=os.path.join(out, "home"))
    subprocess.run([SOFFICE, "--headless", "--norestore", f"--infilter=dBase:{charset}",
                    "--convert-to", "csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true,false",
                    "--outdir", out] + paths, check=True, capture_output=True, env=env, timeout=600)


def lo_read(csv_path, natives):
    import csv
    with open(csv_path, encoding="utf-8", newline="") as f:
        rows = list(csv.reader(f))
    names = [h.split(",")[0] for h in rows[0]]
    out = []
    for raw in rows[1:]:
        row = []
        for text, native in zip(raw, natives):
            if text == "" and native != "C":
                row.append(None)
            elif native in "NF":
                row.append(decimal.Decimal(text))
            elif native == "D":
                m, d, y = text.split("/")
                row.append(datetime.date(int(y), int(m), int(d)))
            elif native == "L":
                row.append(text == "TRUE")
            else:
                row.append(text)
        out.append(row)
    return names, out


def lenient_for(reader, natives):
    def lenient(col, e, a):
        if natives[col] in "CM" and {e, a} <= {None, ""}:
            return True
        if reader == "GDAL" and natives[col] == "C" and isinstance(e, str) and isinstance(a, str):
            # GDAL drops leading blanks, and takes the ANSI language driver byte (0x57) for
            # ISO-8859-1, so that cp1252's 0x80-0x9F (the euro sign...) read as C1 controls.
            try:
                a = a.encode("latin-1").decode("cp1252")
            except UnicodeError:
                pass
            return e.strip(" ") == a.strip(" ")
        # A cell's line break comes out of LibreOffice's CSV as LF alone.
        if reader == "LibreOffice" and natives[col] == "M" and isinstance(e, str) \
                and isinstance(a, str) and e.replace("\r\n", "\n") == a:
            return True
        # LibreOffice counts days before 15 October 1582 in the Julian calendar.
        if reader == "LibreOffice" and natives[col] == "D" and isinstance(e, tuple) \
                and e[1] < "1582-10-15":
            return True
        # LibreOffice has no NULL logical: a '?' reads as FALSE.
        if reader == "LibreOffice" and natives[col] == "L" and e is None and a is False:
            return True
        return False
    return lenient


def charset_of(path):
    """The engine's suite makes its tables in code page 1252, except the cp866 one."""
    return LO_CHARSETS[866 if "866" in os.path.basename(path) else 1252]


def project(rows, keep):
    return [[v for v, k in zip(r, keep) if k] for r in rows]


def sql_table(sql_tool, work):
    """The table of the task: every common type, made by CREATE TABLE, with its model."""
    statements = (
        "CREATE TABLE mixed (f FLOAT, n NUMERIC(10,2), d DATE, b BOOLEAN, c CHAR(20), m BLOB(10,1));"
        "INSERT INTO mixed VALUES (1.25, 3.5, DATE '2020-02-03', TRUE, 'Crème brûlée', 'a memo');"
        "INSERT INTO mixed VALUES (-1234567.125, -0.01, DATE '1899-12-31', FALSE, 'x', '');"
        "INSERT INTO mixed VALUES (NULL, NULL, NULL, NULL, NULL, NULL);"
        "INSERT INTO mixed VALUES (0.000001, 99999999.99, DATE '2099-01-01', TRUE, 'ÄÖÜ äöü ß', 'two\r\nlines');"
        # FLOAT values beyond the field's 6 decimals and 20 characters: more decimals, exponent.
        "INSERT INTO mixed VALUES (1.23456789E-5, 1, NULL, NULL, 'small', NULL);"
        "INSERT INTO mixed VALUES (-2.5E25, 2, NULL, NULL, 'large', NULL)")
    run([sql_tool, "--driver", "DBASE", "-d", work, "-e", statements])
    model = {
        "fields": [{"name": n, "native": ord(t), "nullable": False}
                   for n, t in zip(["f", "n", "d", "b", "c", "m"], "FNDLCM")],
        "rows": [
            [{"decimal": "1.25"}, {"decimal": "3.5"}, {"date": "2020-02-03"}, True, "Crème brûlée", "a memo"],
            [{"decimal": "-1234567.125"}, {"decimal": "-0.01"}, {"date": "1899-12-31"}, False, "x", ""],
            [None, None, None, None, None, None],
            [{"decimal": "0.000001"}, {"decimal": "99999999.99"}, {"date": "2099-01-01"}, True, "ÄÖÜ äöü ß", "two\r\nlines"],
            [{"decimal": "0.0000123456789"}, {"decimal": "1"}, None, None, "small", None],
            [{"decimal": "-2.5E+25"}, {"decimal": "2"}, None, None, "large", None],
        ],
    }
    with open(os.path.join(work, "mixed.dbf.expected.json"), "w", encoding="utf-8") as f:
        json.dump(model, f)


def engine_to_readers(tool, sql_tool, work):
    fails = Failures()
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    run([tool, "write-dbase", work])
    sql_table(sql_tool, work)
    tables = []
    for path in sorted(glob.glob(os.path.join(work, "*.dbf"))):
        with open(path, "rb") as f:
            head = f.read(32)
        if head[0] in LEVELS:
            tables.append(path)
    checked = 0
    if ogr is None:
        skip("GDAL", "python3-gdal is not installed")
    if SOFFICE is None:
        skip("LibreOffice", "soffice is not installed (libreoffice-calc-nogui, libreoffice-base-drivers)")
    if SOFFICE:
        by_charset = {}
        for path in tables:
            by_charset.setdefault(charset_of(path), []).append(path)
        for charset, paths in by_charset.items():
            lo_convert(paths, charset, os.path.join(work, "lo", charset))
    for path in tables:
        name = os.path.basename(path)
        with open(path + ".expected.json", encoding="utf-8") as f:
            model = json.load(f)
        natives = [chr(f["native"]) for f in model["fields"]]
        names = [f["name"] for f in model["fields"]]
        strip = [n == "C" for n in natives]
        for reader, types in (("GDAL", GDAL_TYPES), ("LibreOffice", LO_TYPES)):
            if (reader == "GDAL" and ogr is None) or (reader == "LibreOffice" and SOFFICE is None):
                continue
            keep = [n in types for n in natives]
            want = project(model["rows"], keep)
            kept_natives = [n for n, k in zip(natives, keep) if k]
            kept_names = [n for n, k in zip(names, keep) if k]
            if reader == "GDAL":
                _, rows = gdal_read(path)
                rows = project(rows, keep)
            else:
                csv_path = os.path.join(work, "lo", charset_of(path), name[:-4] + ".csv")
                got_names, rows = lo_read(csv_path, natives)
                rows = project(rows, keep)
            compare_rows(fails, f"{name} ({reader})", kept_names, want, rows,
                         [s for s, k in zip(strip, keep) if k], lenient_for(reader, kept_natives))
            checked += 1
        print(f"{name}: compared with the readers that are installed")
    finish(fails, checked)


def readers_to_engine(tool, sql_tool, work):
    fails = Failures()
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    checked = 0
    if ogr is None:
        skip("GDAL", "python3-gdal is not installed")
    else:
        path = os.path.join(work, "gdal_utf8.dbf")
        drv = ogr.GetDriverByName("ESRI Shapefile")
        ds = drv.CreateDataSource(path)
        layer = ds.CreateLayer("gdal_utf8", geom_type=ogr.wkbNone, options=["ENCODING=UTF-8"])
        for fname, ftype, width, prec in (("NAME", ogr.OFTString, 30, 0), ("QTY", ogr.OFTReal, 12, 3),
                                          ("DAY", ogr.OFTDate, 0, 0), ("ID", ogr.OFTInteger, 9, 0)):
            fd = ogr.FieldDefn(fname, ftype)
            if width:
                fd.SetWidth(width)
                fd.SetPrecision(prec)
            layer.CreateField(fd)
        words = ["Crème", "Привет", "Ελλάδα", "naïve", "plain"]
        for i in range(12):
            feat = ogr.Feature(layer.GetLayerDefn())
            feat.SetField("NAME", words[i % len(words)] + f" {i}")
            feat.SetField("QTY", i * 1.125 - 3)
            feat.SetField("DAY", 2000 + i, 1 + i % 12, 1 + i, 0, 0, 0, 0)
            feat.SetField("ID", i * 1000 - 5000)
            layer.CreateFeature(feat)
        ds = None
        check_maker(fails, tool, path, None, lambda: gdal_read(path), "GDAL")
        checked += 1
    if SOFFICE is None:
        skip("LibreOffice", "soffice is not installed (libreoffice-calc-nogui, libreoffice-base-drivers)")
    else:
        src = os.path.join(work, "lo_cp850.csv")
        words = ["Größe", "Crème", "Ñandú", "Øre", "plain"]
        with open(src, "w", encoding="utf-8") as f:
            f.write("NAME,QTY,DAY,NOTE\n")
            for i in range(10):
                f.write(f"{words[i % 5]} {i},{i * 1.5 - 2},{2001 + i}-0{1 + i % 9}-1{i},tail {i}\n")
        env = dict(os.environ, HOME=os.path.join(work, "home"))
        subprocess.run([SOFFICE, "--headless", "--norestore", "--infilter=CSV:44,34,76,1",
                        "--convert-to", "dbf:dBase:" + LO_CHARSETS[850], "--outdir", work, src],
                       check=True, capture_output=True, env=env, timeout=600)
        path = os.path.join(work, "lo_cp850.dbf")
        with open(path, "rb") as f:
            if "Größe".encode("cp850") not in f.read():
                fails.add("LibreOffice's dBase export", "did not write the cp850 asked for")
                finish(fails, checked + 1)
        natives = [chr(f["native"]) for f in run_json([tool, "dump", path, "cp850"])["fields"]]

        def lo_reads():
            out = os.path.join(work, "lo-read")
            shutil.rmtree(out, ignore_errors=True)
            lo_convert([path], LO_CHARSETS[850], out)
            return lo_read(os.path.join(out, "lo_cp850.csv"), natives)
        check_maker(fails, tool, path, "cp850", lo_reads, "LibreOffice")
        # Through tessaly-sql too, as a user would read it.
        out = subprocess.run([sql_tool, "--driver", "DBASE", "-d", work, "--codepage", "cp850",
                              "--format", "csv", "-e", "SELECT NAME FROM lo_cp850"],
                             capture_output=True, check=True).stdout.decode("utf-8")
        _, lo_rows = lo_reads()
        want = sorted(r[0] for r in lo_rows)
        got = sorted(out.replace("\r\n", "\n").split("\n")[1:-1])
        if got != want:
            fails.add("tessaly-sql --codepage cp850", f"read {got}, LibreOffice reads {want}")
        checked += 1
    finish(fails, checked)


def check_maker(fails, tool, path, codepage, maker_reads, maker):
    name = os.path.basename(path)
    names, own = maker_reads()
    args = [tool, "dump", path] + ([codepage] if codepage else [])
    dump = run_json(args)
    natives = [chr(f["native"]) for f in dump["fields"]]
    strip = [n == "C" for n in natives]
    lenient = lenient_for(maker, natives)
    compare_rows(fails, f"{name} (engine reads {maker}'s table)", names, own, dump["rows"], strip,
                 lenient)
    run([tool, "edit", path] + ([codepage] if codepage else []))
    _, after = maker_reads()
    compare_rows(fails, f"{name} ({maker} after the engine's edit)", names, edited(own), after,
                 strip, lenient)
    print(f"{name}: {maker}'s table, {len(own)} records compared, edit read back")


if __name__ == "__main__":
    modes = {"engine-to-readers": engine_to_readers, "readers-to-engine": readers_to_engine}
    if len(sys.argv) != 5 or sys.argv[1] not in modes:
        print(__doc__)
        sys.exit(2)
    modes[sys.argv[1]](*sys.argv[2:])
