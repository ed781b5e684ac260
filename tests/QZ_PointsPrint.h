// How the map types show in test failures.
#pragma once

#include <ostream>

#include "QZ_Points.h"

inline void PrintTo(TQZPoint p, std::ostream* os) { *os << TypeToString(p); }
inline void PrintTo(TQZRect r, std::ostream* os) {
  *os << "[" << r.Left << "," << r.Top << "," << r.Right << "," << r.Bottom << "]";
}
inline void PrintTo(TQZDirection d, std::ostream* os) { *os << static_cast<int>(d); }
