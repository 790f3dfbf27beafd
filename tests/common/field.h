// A schema field in one call, for tests that make tables.
#pragma once

#include <cstdint>
#include <string>

#include "tessaly/schema.h"

namespace tessaly::testing {

inline Field field(const std::string& name, FieldType type, int size = 0, int decimals = 0,
                   bool nullable = false, uint8_t native = 0) {
  Field f;
  f.name = name;
  f.type = type;
  f.size = size;
  f.decimals = decimals;
  f.nullable = nullable;
  f.native = native;
  return f;
}

}  // namespace tessaly::testing
