// The language driver byte of a .dbf header (byte 29) and the code page it names.
#pragma once

#include <cstdint>

#include "tessaly/collation.h"

namespace tessaly::dbase {

// Tables that carry no code page mark (byte 0) are read as Windows ANSI: that is what the
// Windows programs this engine stands in for wrote, and what LibreOffice and GDAL write today.
// DOS-era files without a mark exist too (their text then shows as CP1252 look-alikes); a
// mark in the header always wins.
constexpr int kDefaultCodePage = 1252;

// The Windows/DOS code page number a language driver byte names; 0 when the byte is 0 (no
// mark) or not one this engine knows.
int codepage_for_language_driver(uint8_t ldid);

// The byte to write for a code page in a new table; 0 when no driver names that page.
// `foxpro` picks FoxPro's marks where dBASE and FoxPro differ (1252: 0x03 vs 0x57).
uint8_t language_driver_for_codepage(int codepage, bool foxpro);

// The text order of a table with this driver byte. The national drivers of dBASE's Western
// European languages sort by language; the English and generic ones (the ANSI driver this
// engine writes among them), FoxPro's code page marks and all others sort by code point, as
// their indexes do.
Collation collation_for_language_driver(uint8_t ldid);

}  // namespace tessaly::dbase
