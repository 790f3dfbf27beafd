// Test helper: what pxlib, the independent reader used as an oracle, makes of a Paradox file
// (a table or an index data file read as a table of its own).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>

#ifdef TESSALY_HAVE_PXLIB
extern "C" {
#include <paradox.h>
}
#endif

namespace tessaly::testing {

// The records pxlib reads one by one (-1 when it cannot open the file) and its last field's
// name.
inline std::pair<int, std::string> pxlib_view(const std::string& path) {
#ifdef TESSALY_HAVE_PXLIB
  pxdoc_t* doc = PX_new();
  if (PX_open_file(doc, path.c_str()) != 0) {
    PX_delete(doc);
    return {-1, ""};
  }
  int n = 0;
  std::string buf(PX_get_recordsize(doc), '\0');
  while (n < PX_get_num_records(doc) && PX_get_record(doc, n, buf.data())) ++n;
  std::string last = PX_get_field(doc, PX_get_num_fields(doc) - 1)->px_fname;
  PX_close(doc);
  PX_delete(doc);
  return {n, last};
#else
  ADD_FAILURE() << "needs pxlib (pxlib-dev) to read " << path;
  return {-1, ""};
#endif
}

}  // namespace tessaly::testing
