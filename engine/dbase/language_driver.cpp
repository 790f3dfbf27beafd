#include "dbase/language_driver.h"

namespace tessaly::dbase {
namespace {

struct Driver {
  uint8_t ldid;
  int codepage;
};

// The language drivers of dBASE IV-7 and the code page marks of FoxPro and Visual FoxPro.
// Where several bytes name one page, the first listed is the one written for new tables.
const Driver kDrivers[] = {
    {0x01, 437},   {0x02, 850},   {0x03, 1252}, {0x04, 10000}, {0x08, 865},  {0x09, 437},
    {0x0A, 850},   {0x0B, 437},   {0x0D, 437},  {0x0E, 850},   {0x0F, 437},  {0x10, 850},
    {0x11, 437},   {0x12, 850},   {0x13, 932},  {0x14, 850},   {0x15, 437},  {0x16, 850},
    {0x17, 865},   {0x18, 437},   {0x19, 437},  {0x1A, 850},   {0x1B, 437},  {0x1C, 863},
    {0x1D, 850},   {0x1F, 852},   {0x22, 852},  {0x23, 852},   {0x24, 860},  {0x25, 850},
    {0x26, 866},   {0x37, 850},   {0x40, 852},  {0x4D, 936},   {0x4E, 949},  {0x4F, 950},
    {0x50, 874},   {0x57, 1252},  {0x58, 1252}, {0x59, 1252},  {0x64, 852},  {0x65, 866},
    {0x66, 865},   {0x67, 861},   {0x68, 895},  {0x69, 620},   {0x6A, 737},  {0x6B, 857},
    {0x6C, 863},   {0x78, 950},   {0x79, 949},  {0x7A, 936},   {0x7B, 932},  {0x7C, 874},
    {0x7D, 1255},  {0x7E, 1256},  {0x86, 737},  {0x87, 852},   {0x88, 857},  {0x96, 10007},
    {0x97, 10029}, {0x98, 10006}, {0xC8, 1250}, {0xC9, 1251},  {0xCA, 1254}, {0xCB, 1253},
    {0xCC, 1257},
};

}  // namespace

int codepage_for_language_driver(uint8_t ldid) {
  for (const Driver& d : kDrivers)
    if (d.ldid == ldid) return d.codepage;
  return 0;
}

uint8_t language_driver_for_codepage(int codepage, bool foxpro) {
  if (codepage == 1252) return foxpro ? 0x03 : 0x57;
  for (const Driver& d : kDrivers)
    if (d.codepage == codepage) return d.ldid;
  return 0;
}

Collation collation_for_language_driver(uint8_t ldid) {
  switch (ldid) {
    case 0x08:  // Danish
    case 0x17:  // Norwegian
      return Collation::kNordic;
    case 0x0B:  // Finnish
    case 0x15:  // Swedish
    case 0x16:
      return Collation::kSwedishFinnish;
    case 0x09:  // Dutch
    case 0x0A:
    case 0x0D:  // French
    case 0x0E:
    case 0x0F:  // German
    case 0x10:
    case 0x11:  // Italian
    case 0x12:
    case 0x14:  // Spanish
    case 0x18:
    case 0x59:
    case 0x1C:  // French Canadian
    case 0x1D:
    case 0x24:  // Portuguese
    case 0x25:
    case 0x58:  // Western European ANSI
      return Collation::kInternational;
    default:
      return Collation::kCodePoint;
  }
}

}  // namespace tessaly::dbase
