/* The pxlib side of the Paradox interoperability tests, on pxlib's public API:
 *   interop_pxlib dump TABLE.db   print the table as pxlib reads it (tagged JSON, see value_json.h)
 *   interop_pxlib write DIR       write tables through pxlib, each with TABLE.db.expected.json
 * pxlib 0.6.8 (Debian) has two faults on 64-bit hosts that this program steps around:
 *   - PX_open_blob_fp (and so PX_set_blob_file when reading) overflows its stack while it scans
 *     the blocks of the .mb. attach_blob_file() attaches the .mb with pxlib's own exported stream
 *     functions and header reader and leaves out only that scan, which reading does not need.
 *   - PX_get_data_long compares 8 bytes of a 4-byte buffer, so a NULL Long/Date/Time/Autoinc can
 *     read as garbage. NULL is decided here from the four zero bytes first.
 */
#include <errno.h>
#include <iconv.h>
#include <paradox.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* pxlib internals that are exported by libpx.so.0 but not declared in paradox.h (the read and
 * write functions return ssize_t there; declared as the size_t that pxblob_t stores). */
pxstream_t* px_stream_new_file(pxdoc_t* pxdoc, int mode, int close, FILE* fp);
size_t px_mb_read(pxblob_t* p, pxstream_t* dummy, size_t len, void* buffer);
int px_mb_seek(pxblob_t* p, pxstream_t* dummy, long offset, int whence);
long px_mb_tell(pxblob_t* p, pxstream_t* dummy);
size_t px_mb_write(pxblob_t* p, pxstream_t* dummy, size_t len, void* buffer);
mbhead_t* get_mb_head(pxblob_t* pxblob, pxstream_t* pxs);

static int g_errors = 0;

static void on_error(pxdoc_t* p, int level, const char* msg, void* data) {
  (void)p;
  (void)data;
  fprintf(stderr, "pxlib %s: %s\n", level == PX_Warning ? "warning" : "error", msg);
  if (level != PX_Warning) ++g_errors;
}

static void die(const char* what, const char* path) {
  fprintf(stderr, "%s: %s\n", path, what);
  exit(1);
}

/* ---- text ---------------------------------------------------------------------------- */

/* Converts n bytes between encodings; the result is malloc'ed and NUL-terminated. */
static char* convert(const char* from, const char* to, const char* in, size_t n, size_t* out_len) {
  iconv_t cd = iconv_open(to, from);
  if (cd == (iconv_t)-1) die("iconv cannot convert", from);
  size_t cap = n * 4 + 4, left = cap;
  char* out = malloc(cap);
  char *ip = (char*)in, *op = out;
  size_t il = n;
  if (iconv(cd, &ip, &il, &op, &left) == (size_t)-1) die("text does not convert", from);
  iconv_close(cd);
  *op = 0;
  if (out_len) *out_len = (size_t)(op - out);
  return out;
}

static char g_codepage[32] = "CP437";

static void put_json_string(const char* s, size_t n) {
  putchar('"');
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = (unsigned char)s[i];
    if (c == '"' || c == '\\')
      printf("\\%c", c);
    else if (c == '\n')
      printf("\\n");
    else if (c == '\r')
      printf("\\r");
    else if (c == '\t')
      printf("\\t");
    else if (c < 0x20)
      printf("\\u%04x", c);
    else
      putchar(c);
  }
  putchar('"');
}

/* Text in the table's code page, printed as a UTF-8 JSON string. */
static void put_native_text(const char* s, size_t n) {
  size_t len;
  char* u = convert(g_codepage, "UTF-8", s, n, &len);
  put_json_string(u, len);
  free(u);
}

/* A double as JSON that reads back as a floating-point number (always a '.' or an exponent). */
static void print_double(FILE* out, double d) {
  char buf[40];
  snprintf(buf, sizeof buf, "%.17g", d);
  fputs(buf, out);
  if (!strpbrk(buf, ".eE")) fputs(".0", out);
}

static void put_hex(const char* s, size_t n) {
  printf("{\"hex\":\"");
  for (size_t i = 0; i < n; ++i) printf("%02x", (unsigned char)s[i]);
  printf("\"}");
}

/* ---- dates --------------------------------------------------------------------------- */

/* Day 1 = 0001-01-01 (the Paradox date number). */
static void civil_from_days(long days, int* y, int* m, int* d) {
  long z = days + 305; /* days since 0000-03-01 */
  long era = (z >= 0 ? z : z - 146096) / 146097;
  long doe = z - era * 146097;
  long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  long mp = (5 * doy + 2) / 153;
  *d = (int)(doy - (153 * mp + 2) / 5 + 1);
  *m = (int)(mp < 10 ? mp + 3 : mp - 9);
  *y = (int)(yoe + era * 400 + (*m <= 2));
}

static long days_from_civil(int y, int m, int d) {
  y -= m <= 2;
  long era = (y >= 0 ? y : y - 399) / 400;
  long yoe = y - era * 400;
  long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 305;
}

static void put_date(long days) {
  int y, m, d;
  civil_from_days(days, &y, &m, &d);
  printf("{\"date\":\"%04d-%02d-%02d\"}", y, m, d);
}

static void put_time(long ms) {
  printf("{\"time\":\"%02ld:%02ld:%02ld.%03ld\"}", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60,
         ms % 1000);
}

static void put_timestamp(double value) {
  long long ms = (long long)value;
  long days = (long)(ms / 86400000);
  long rest = (long)(ms % 86400000);
  int y, m, d;
  civil_from_days(days, &y, &m, &d);
  printf("{\"timestamp\":\"%04d-%02d-%02d %02ld:%02ld:%02ld.%03ld\"}", y, m, d, rest / 3600000,
         rest / 60000 % 60, rest / 1000 % 60, rest % 1000);
}

/* ---- dump ---------------------------------------------------------------------------- */

static int all_zero(const char* p, int n) {
  for (int i = 0; i < n; ++i)
    if (p[i]) return 0;
  return 1;
}

static void attach_blob_file(pxdoc_t* doc, const char* db_path) {
  char path[4096];
  snprintf(path, sizeof path, "%s", db_path);
  char* dot = strrchr(path, '.');
  if (!dot) return;
  strcpy(dot, ".mb");
  FILE* fp = fopen(path, "rb");
  if (!fp) return; /* no .mb: blob values that are not in the record fail and are reported */
  pxblob_t* blob = PX_new_blob(doc);
  blob->mb_name = PX_strdup(doc, path);
  blob->mb_stream = px_stream_new_file(doc, pxfFileRead, px_true, fp);
  blob->read = px_mb_read;
  blob->seek = px_mb_seek;
  blob->tell = px_mb_tell;
  blob->write = px_mb_write;
  if ((blob->mb_head = get_mb_head(blob, blob->mb_stream)) == NULL) die("bad .mb header", path);
}

static void put_cell(pxdoc_t* doc, pxfield_t* f, char* p, const char* path, int rec) {
  long l;
  short s;
  double d;
  char c;
  char* str = NULL;
  int mod, size, rc;
  switch (f->px_ftype) {
    case pxfAlpha:
      if (PX_get_data_alpha(doc, p, f->px_flen, &str) <= 0) {
        printf("null");
        return;
      }
      put_native_text(str, strnlen(str, f->px_flen));
      doc->free(doc, str);
      return;
    case pxfDate:
    case pxfLong:
    case pxfAutoInc:
    case pxfTime:
      if (all_zero(p, 4) || PX_get_data_long(doc, p, 4, &l) <= 0) {
        printf("null");
      } else if (f->px_ftype == pxfDate) {
        put_date(l);
      } else if (f->px_ftype == pxfTime) {
        put_time(l);
      } else {
        printf("%ld", l);
      }
      return;
    case pxfShort:
      if (PX_get_data_short(doc, p, 2, &s) <= 0)
        printf("null");
      else
        printf("%d", s);
      return;
    case pxfCurrency:
    case pxfNumber:
    case pxfTimestamp:
      if (PX_get_data_double(doc, p, 8, &d) <= 0)
        printf("null");
      else if (f->px_ftype == pxfTimestamp)
        put_timestamp(d);
      else
        printf("%.17g", d);
      return;
    case pxfLogical:
      if (PX_get_data_byte(doc, p, 1, &c) <= 0)
        printf("null");
      else
        printf(c ? "true" : "false");
      return;
    case pxfBCD:
      if (PX_get_data_bcd(doc, (unsigned char*)p, f->px_fdc, &str) <= 0) {
        printf("null");
        return;
      }
      printf("{\"decimal\":\"%s\"}", str);
      doc->free(doc, str);
      return;
    case pxfBytes:
      if (all_zero(p, f->px_flen))
        printf("null");
      else
        put_hex(p, f->px_flen);
      return;
    case pxfMemoBLOb:
    case pxfFmtMemoBLOb:
    case pxfBLOb:
    case pxfOLE:
    case pxfGraphic:
      rc = f->px_ftype == pxfGraphic ? PX_get_data_graphic(doc, p, f->px_flen, &mod, &size, &str)
                                     : PX_get_data_blob(doc, p, f->px_flen, &mod, &size, &str);
      if (rc < 0) {
        fprintf(stderr, "%s: record %d field %s: pxlib cannot read the blob\n", path, rec + 1,
                f->px_fname);
        exit(1);
      }
      if (rc == 0 || str == NULL) {
        printf("null");
      } else {
        if (f->px_ftype == pxfMemoBLOb || f->px_ftype == pxfFmtMemoBLOb)
          put_native_text(str, size);
        else
          put_hex(str, size);
        doc->free(doc, str);
      }
      return;
    default:
      fprintf(stderr, "%s: field %s has type %d that this dump does not know\n", path, f->px_fname,
              f->px_ftype);
      exit(1);
  }
}

/* Records in the order of the data block chain, from the first block along the next links,
 * as pxlib reports each record's block. */
typedef struct {
  int recno, block, next, slot;
} RecPos;

static int by_block_then_slot(const void* a, const void* b) {
  const RecPos *x = a, *y = b;
  return x->block != y->block ? x->block - y->block : x->slot - y->slot;
}

/* With the table's .px attached, pxlib finds record n by walking the index: printing records
 * 0..n-1 that way gives them in key order as the .px describes them ("index_rows"). A .px
 * that disagrees with the data blocks shows as a difference from "rows". */
static void dump_by_index(pxdoc_t* doc, const char* path, pxfield_t* fields, int nf, int nr,
                          char* rec) {
  char px[4096];
  snprintf(px, sizeof px, "%s", path);
  char* dot = strrchr(px, '.');
  if (!dot || doc->px_head->px_primarykeyfields == 0) return;
  strcpy(dot, ".px");
  FILE* probe = fopen(px, "rb");
  if (!probe) return;
  fclose(probe);
  pxdoc_t* index = PX_new2(on_error, NULL, NULL, NULL);
  if (PX_open_file(index, px) < 0 || PX_read_primary_index(index) < 0 ||
      PX_add_primary_index(doc, index) < 0)
    die("pxlib cannot use the primary index", px);
  printf(",\n\"index_rows\":[");
  for (int r = 0; r < nr; ++r) {
    if (!PX_get_record(doc, r, rec)) die("pxlib cannot find a record through the index", px);
    printf(r ? ",\n[" : "\n[");
    int off = 0;
    for (int f = 0; f < nf; ++f) {
      if (f) putchar(',');
      put_cell(doc, &fields[f], rec + off, path, r);
      off += fields[f].px_flen;
    }
    putchar(']');
  }
  printf("]");
}

static int dump(const char* path) {
  pxdoc_t* doc = PX_new2(on_error, NULL, NULL, NULL);
  if (PX_open_file(doc, path) < 0) die("pxlib cannot open the table", path);
  pxhead_t* h = doc->px_head;
  if (h->px_doscodepage > 0) snprintf(g_codepage, sizeof g_codepage, "CP%d", h->px_doscodepage);
  attach_blob_file(doc, path);

  int nf = PX_get_num_fields(doc), nr = PX_get_num_records(doc);
  pxfield_t* fields = PX_get_fields(doc);
  printf("{\"fields\":[");
  for (int i = 0; i < nf; ++i) {
    printf(i ? ",\n{\"name\":" : "\n{\"name\":");
    put_native_text(fields[i].px_fname, strlen(fields[i].px_fname));
    printf(",\"native\":%d,\"size\":%d,\"decimals\":%d}", fields[i].px_ftype, fields[i].px_flen,
           fields[i].px_fdc);
  }
  printf("],\n\"key_fields\":%d,\n\"version\":%d,\n\"codepage\":%d,\n\"rows\":[",
         h->px_primarykeyfields, h->px_fileversion, h->px_doscodepage);

  char* rec = malloc(h->px_recordsize);
  RecPos* pos = calloc(nr ? nr : 1, sizeof(RecPos));
  for (int r = 0; r < nr; ++r) {
    pxdatablockinfo_t info;
    int deleted = 0;
    if (!PX_get_record2(doc, r, rec, &deleted, &info)) die("pxlib cannot read a record", path);
    pos[r] = (RecPos){r, info.number, info.next, info.recno};
  }
  qsort(pos, nr, sizeof(RecPos), by_block_then_slot);
  int printed = 0, block = (int)h->px_firstblock, guard = 0;
  while (block > 0 && printed < nr && guard++ <= (int)h->px_fileblocks) {
    int next = 0;
    for (int i = 0; i < nr; ++i) {
      if (pos[i].block != block) continue;
      next = pos[i].next;
      if (!PX_get_record(doc, pos[i].recno, rec)) die("pxlib cannot read a record", path);
      printf(printed++ ? ",\n[" : "\n[");
      int off = 0;
      for (int f = 0; f < nf; ++f) {
        if (f) putchar(',');
        put_cell(doc, &fields[f], rec + off, path, pos[i].recno);
        off += fields[f].px_flen;
      }
      putchar(']');
    }
    block = next;
  }
  printf("]");
  dump_by_index(doc, path, fields, nf, nr, rec);
  printf("}\n");
  if (printed != nr) {
    fprintf(stderr, "%s: the block chain from block %u reaches %d of %d records\n", path,
            h->px_firstblock, printed, nr);
    return 1;
  }
  free(pos);
  free(rec);
  PX_close(doc);
  PX_delete(doc);
  return g_errors ? 1 : 0;
}

/* ---- write --------------------------------------------------------------------------- */

/* One cell of a record written through pxlib, and the JSON the model expects for it. */
typedef struct {
  int null;
  long l;        /* Short, Long, Date, Time, Autoinc, Logical */
  double d;      /* Number, Currency, Timestamp */
  const char* s; /* UTF-8 text (Alpha, memos), BCD text, or bytes */
  int n;         /* length of s */
} Cell;

static FILE* g_expected;

static void expect_hex(const char* s, int n) {
  fprintf(g_expected, "{\"hex\":\"");
  for (int i = 0; i < n; ++i) fprintf(g_expected, "%02x", (unsigned char)s[i]);
  fprintf(g_expected, "\"}");
}

static void expect_text(const char* s, int n) {
  fputc('"', g_expected);
  for (int i = 0; i < n; ++i) {
    unsigned char c = (unsigned char)s[i];
    if (c == '"' || c == '\\')
      fprintf(g_expected, "\\%c", c);
    else if (c == '\n')
      fprintf(g_expected, "\\n");
    else if (c == '\r')
      fprintf(g_expected, "\\r");
    else if (c < 0x20)
      fprintf(g_expected, "\\u%04x", c);
    else
      fputc(c, g_expected);
  }
  fputc('"', g_expected);
}

static void expect_cell(const pxfield_t* f, const Cell* c) {
  int y, m, d;
  if (c->null) {
    fprintf(g_expected, "null");
    return;
  }
  switch (f->px_ftype) {
    case pxfAlpha:
    case pxfMemoBLOb:
    case pxfFmtMemoBLOb:
      expect_text(c->s, c->n);
      break;
    case pxfDate:
      civil_from_days(c->l, &y, &m, &d);
      fprintf(g_expected, "{\"date\":\"%04d-%02d-%02d\"}", y, m, d);
      break;
    case pxfTime:
      fprintf(g_expected, "{\"time\":\"%02ld:%02ld:%02ld.%03ld\"}", c->l / 3600000,
              c->l / 60000 % 60, c->l / 1000 % 60, c->l % 1000);
      break;
    case pxfTimestamp: {
      long long ms = (long long)c->d;
      civil_from_days((long)(ms / 86400000), &y, &m, &d);
      long rest = (long)(ms % 86400000);
      fprintf(g_expected, "{\"timestamp\":\"%04d-%02d-%02d %02ld:%02ld:%02ld.%03ld\"}", y, m, d,
              rest / 3600000, rest / 60000 % 60, rest / 1000 % 60, rest % 1000);
      break;
    }
    case pxfShort:
    case pxfLong:
    case pxfAutoInc:
      fprintf(g_expected, "%ld", c->l);
      break;
    case pxfLogical:
      fprintf(g_expected, c->l ? "true" : "false");
      break;
    case pxfCurrency:
    case pxfNumber:
      print_double(g_expected, c->d);
      break;
    case pxfBCD:
      fprintf(g_expected, "{\"decimal\":\"%s\"}", c->s);
      break;
    default: /* Bytes, BLOB, OLE */
      expect_hex(c->s, c->n);
  }
}

static void put_value(pxdoc_t* doc, const pxfield_t* f, char* p, const Cell* c) {
  char* native;
  size_t n;
  int len = f->px_flen;
  switch (f->px_ftype) {
    case pxfAlpha:
      if (c->null) {
        memset(p, 0, len);
        break;
      }
      native = convert("UTF-8", g_codepage, c->s, c->n, &n);
      memset(p, 0, len);
      memcpy(p, native, n < (size_t)len ? n : (size_t)len);
      free(native);
      break;
    case pxfDate:
    case pxfLong:
    case pxfAutoInc:
    case pxfTime:
      PX_put_data_long(doc, p, c->null ? 0 : 4, (int)c->l);
      break;
    case pxfShort:
      PX_put_data_short(doc, p, c->null ? 0 : 2, (short)c->l);
      break;
    case pxfLogical:
      PX_put_data_byte(doc, p, c->null ? 0 : 1, (char)c->l);
      break;
    case pxfCurrency:
    case pxfNumber:
    case pxfTimestamp:
      PX_put_data_double(doc, p, c->null ? 0 : 8, c->d);
      break;
    case pxfBCD:
      PX_put_data_bcd(doc, p, f->px_fdc, c->null ? NULL : (char*)c->s);
      break;
    case pxfBytes:
      memset(p, 0, len);
      if (!c->null) memcpy(p, c->s, c->n < len ? c->n : len);
      break;
    default: /* memo and blob kinds */
      memset(p, 0, len);
      if (c->null) break;
      if (f->px_ftype == pxfMemoBLOb || f->px_ftype == pxfFmtMemoBLOb) {
        native = convert("UTF-8", g_codepage, c->s, c->n, &n);
        if (PX_put_data_blob(doc, p, len, native, (int)n) < 0) die("pxlib cannot write a memo", "");
        free(native);
      } else if (PX_put_data_blob(doc, p, len, (char*)c->s, c->n) < 0) {
        die("pxlib cannot write a blob", "");
      }
  }
}

typedef void (*RowMaker)(int row, Cell* cells);

/* PX_create_file takes ownership of the field array and its names and frees them in PX_delete,
 * so every document gets its own heap copy. */
static pxfield_t* own_fields(pxdoc_t* doc, const pxfield_t* fields, int n) {
  pxfield_t* copy = doc->malloc(doc, n * sizeof(pxfield_t), "field array");
  for (int i = 0; i < n; ++i) {
    copy[i] = fields[i];
    copy[i].px_fname = PX_strdup(doc, fields[i].px_fname);
  }
  return copy;
}

/* Creates DIR/NAME through pxlib with `rows` records made by `make` (in key order for keyed
 * tables), writes the .px for keyed ones and the expected JSON beside the table. */
static void write_table(const char* dir, const char* name, pxfield_t* fields, int nf, int keys,
                        int version, int codepage, int rows, RowMaker make) {
  char path[4096], mb[4096], px[4096], exp[4200];
  snprintf(path, sizeof path, "%s/%s.db", dir, name);
  snprintf(mb, sizeof mb, "%s/%s.mb", dir, name);
  snprintf(px, sizeof px, "%s/%s.px", dir, name);
  snprintf(exp, sizeof exp, "%s.expected.json", path);
  remove(path);
  remove(mb);
  remove(px);
  snprintf(g_codepage, sizeof g_codepage, "CP%d", codepage);

  pxdoc_t* doc = PX_new2(on_error, NULL, NULL, NULL);
  if (PX_create_file(doc, own_fields(doc, fields, nf), nf, path,
                     keys ? pxfFileTypIndexDB : pxfFileTypNonIndexDB) < 0)
    die("pxlib cannot create", path);
  PX_set_value(doc, "codepage", (float)codepage);
  if (keys) PX_set_value(doc, "numprimkeys", (float)keys);
  doc->px_head->px_fileversion = version; /* written with the header from here on */
  int has_blob = 0;
  for (int i = 0; i < nf; ++i)
    if (fields[i].px_ftype >= pxfMemoBLOb && fields[i].px_ftype <= pxfGraphic) has_blob = 1;
  if (has_blob && PX_set_blob_file(doc, mb) < 0) die("pxlib cannot create the .mb", mb);

  g_expected = fopen(exp, "wb");
  if (!g_expected) die(strerror(errno), exp);
  fprintf(g_expected, "{\"fields\":[");
  for (int i = 0; i < nf; ++i)
    fprintf(g_expected, "%s{\"name\":\"%s\",\"native\":%d,\"size\":%d,\"decimals\":%d}",
            i ? "," : "", fields[i].px_fname, fields[i].px_ftype, fields[i].px_flen,
            fields[i].px_fdc);
  fprintf(g_expected, "],\n\"key_fields\":%d,\n\"rows\":[", keys);

  char* rec = malloc(PX_get_recordsize(doc));
  Cell* cells = calloc(nf, sizeof(Cell));
  for (int r = 0; r < rows; ++r) {
    memset(cells, 0, nf * sizeof(Cell));
    make(r, cells);
    int off = 0;
    fprintf(g_expected, r ? ",\n[" : "\n[");
    for (int i = 0; i < nf; ++i) {
      put_value(doc, &fields[i], rec + off, &cells[i]);
      off += fields[i].px_flen;
      if (i) fputc(',', g_expected);
      expect_cell(&fields[i], &cells[i]);
    }
    fputc(']', g_expected);
    if (PX_put_record(doc, rec) < 0) die("pxlib cannot write a record", path);
  }
  fprintf(g_expected, "]}\n");
  fclose(g_expected);

  if (keys) {
    pxdoc_t* index = PX_new2(on_error, NULL, NULL, NULL);
    if (PX_create_file(index, own_fields(index, fields, keys), keys, px, pxfFileTypPrimIndex) < 0)
      die("pxlib cannot create", px);
    if (PX_write_primary_index(doc, index) < 0) die("pxlib cannot write", px);
    PX_close(index);
    PX_delete(index);
  }
  free(cells);
  free(rec);
  PX_close(doc);
  PX_delete(doc);
  if (g_errors) die("pxlib reported errors while writing", path);
}

/* ---- the tables ---------------------------------------------------------------------- */

static char g_buf[64][80000]; /* backing store for the text and bytes of one row's cells */

/* n characters (not bytes) cycling through a UTF-8 alphabet from character `start`. */
static const char* fill(int slot, int n, const char* alphabet, int start) {
  int chars = 0, len = 0;
  for (const char* p = alphabet; *p; ++p) chars += ((unsigned char)*p & 0xC0) != 0x80;
  for (int i = 0; i < n; ++i) {
    int want = (start + i) % chars, k = -1;
    const char* p = alphabet;
    for (; *p; ++p)
      if (((unsigned char)*p & 0xC0) != 0x80 && ++k == want) break;
    do g_buf[slot][len++] = *p++;
    while (((unsigned char)*p & 0xC0) == 0x80);
  }
  g_buf[slot][len] = 0;
  return g_buf[slot];
}

static const char* bytes(int slot, int n, int seed) {
  unsigned x = (unsigned)seed * 2654435761u + 1;
  for (int i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    g_buf[slot][i] = (char)(x >> 16);
  }
  if (n) g_buf[slot][0] |= 1; /* pxlib reads a Bytes value starting with 0 as NULL */
  return g_buf[slot];
}

static const char* kText = "The quick brown fox jumps over the lazy dog 0123456789 ";
static const char* kAccents = "\xc3\xa0\xc3\xa9\xc3\xbc\xc3\x9f\xe2\x82\xac \xc3\x86 etc ";

/* Version 7 with every type pxlib writes except Graphic (it writes those 8 bytes off). */
static pxfield_t all_fields[] = {
    {"Name", pxfAlpha, 30, 0},      {"Day", pxfDate, 4, 0},       {"Small", pxfShort, 2, 0},
    {"Big", pxfLong, 4, 0},         {"Money", pxfCurrency, 8, 0}, {"Num", pxfNumber, 8, 0},
    {"Flag", pxfLogical, 1, 0},     {"Memo", pxfMemoBLOb, 20, 0}, {"Blob", pxfBLOb, 10, 0},
    {"Fmt", pxfFmtMemoBLOb, 10, 0}, {"Ole", pxfOLE, 10, 0},       {"At", pxfTime, 4, 0},
    {"Stamp", pxfTimestamp, 8, 0},  {"Auto", pxfAutoInc, 4, 0},   {"Amount", pxfBCD, 17, 2},
    {"Raw", pxfBytes, 6, 0}};

static void all_row(int r, Cell* c) {
  static const int memo_sizes[] = {0, 1, 9, 10, 11, 50, 230, 2047, 2048, 2049, 5000, 20000};
  static char bcd[64];
  int ms = memo_sizes[r % 12];
  c[0] = (Cell){0, 0, 0, r % 2 ? fill(0, 1 + r % 29, kText, r) : fill(0, 10, kAccents, r), 0};
  c[0].n = (int)strlen(c[0].s);
  c[1].l = days_from_civil(1 + r * 37 % 9999, 1 + r % 12, 1 + r % 28);
  c[2].l = (r * 331) % 65535 - 32767;
  c[3].l = (long)r * 104729 - 50000000;
  c[4].d = (r * 12345 % 1000000) / 100.0 - 2000;
  c[5].d = r * 3.25e5 / 7.0 - 1e6;
  c[6].l = r % 2;
  c[7] = (Cell){ms == 0, 0, 0, fill(1, ms, r % 3 ? kText : kAccents, r), 0};
  c[7].n = (int)strlen(c[7].s);
  c[8] = (Cell){ms == 0, 0, 0, bytes(2, ms, r), ms};
  c[9] = (Cell){ms < 2, 0, 0, fill(3, ms / 2, kText, r + 5), ms / 2};
  c[10] = (Cell){r % 3 != 0 || ms == 0, 0, 0, bytes(4, ms + 1, r + 9), ms + 1};
  c[11].l = (r * 7777777L) % 86400000;
  c[12].d = (double)days_from_civil(1900 + r % 200, 1 + r % 12, 1 + r % 28) * 86400000.0 +
            (r * 1234567L) % 86400000;
  c[13].l = r + 1;
  snprintf(bcd, sizeof bcd, "%s%d.%02d", r % 4 == 1 ? "-" : "", r * 9173 % 10000000, r % 100);
  c[14] = (Cell){0, 0, 0, bcd, 0};
  c[15] = (Cell){0, 0, 0, bytes(5, 6, r + 3), 6};
  if (r % 25 == 7) /* a row of NULLs (the autoincrement keeps its number) */
    for (int i = 0; i < 16; ++i) c[i].null = i != 13;
}

/* Keyed on (Long, Alpha), records given in key order, over many data blocks. */
static pxfield_t keyed_fields[] = {{"Id", pxfLong, 4, 0},     {"Code", pxfAlpha, 8, 0},
                                   {"Name", pxfAlpha, 40, 0}, {"Value", pxfNumber, 8, 0},
                                   {"Day", pxfDate, 4, 0},    {"Ok", pxfLogical, 1, 0}};

static void keyed_row(int r, Cell* c) {
  static char code[16];
  c[0].l = r / 3 - 100;
  snprintf(code, sizeof code, "K%d", r % 3);
  c[1] = (Cell){0, 0, 0, code, (int)strlen(code)};
  c[2] = (Cell){r % 11 == 0, 0, 0, fill(0, 5 + r % 35, kText, r), 5 + r % 35};
  c[3].d = r * 1.5 - 300;
  c[4].l = days_from_civil(2000 + r % 30, 1 + r % 12, 1 + r % 28);
  c[5].l = r % 3 == 0;
}

/* Version 5, keyed on an Alpha, with memos and a Cyrillic code page. */
static pxfield_t v5_fields[] = {{"Key", pxfAlpha, 12, 0},
                                {"Text", pxfMemoBLOb, 15, 0},
                                {"Count", pxfShort, 2, 0},
                                {"Price", pxfCurrency, 8, 0}};

static void v5_row(int r, Cell* c) {
  static char key[16];
  snprintf(key, sizeof key, "KEY%05d", r * 7);
  c[0] = (Cell){0, 0, 0, key, (int)strlen(key)};
  const char* cyr = "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82 \xd0\xbc\xd0\xb8\xd1\x80 ";
  int n = r % 5 == 0 ? 0 : 20 * r % 3000, len = 0;
  g_buf[1][0] = 0;
  while (len < n) {
    strcat(g_buf[1], cyr);
    len += (int)strlen(cyr);
  }
  while (len > n && ((unsigned char)g_buf[1][n] & 0xC0) == 0x80) ++n; /* whole characters */
  if (len > n) len = n;
  g_buf[1][len] = 0;
  c[1] = (Cell){n == 0, 0, 0, g_buf[1], len};
  c[2].l = r - 50;
  c[3].d = r * 0.25;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s dump TABLE.db | write DIR\n", argv[0]);
    return 2;
  }
  PX_boot();
  if (strcmp(argv[1], "dump") == 0) return dump(argv[2]);
  if (strcmp(argv[1], "write") != 0) {
    fprintf(stderr, "unknown command %s\n", argv[1]);
    return 2;
  }
  /* pxlib stores the path it is given as the table name without bounding it to the header's
   * name field, so a long directory would spill into the field names: write from inside DIR. */
  if (chdir(argv[2]) != 0) die(strerror(errno), argv[2]);
  write_table(".", "px7all", all_fields, 16, 0, 70, 1252, 150, all_row);
  write_table(".", "px7keyed", keyed_fields, 6, 2, 70, 1252, 900, keyed_row);
  write_table(".", "px5memo", v5_fields, 4, 1, 50, 866, 200, v5_row);
  PX_shutdown();
  return 0;
}
