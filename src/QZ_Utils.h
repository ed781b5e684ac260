// Small general routines of the shared code base.
#pragma once

#include <cstdint>

#include "Platform/Format.h"

// The millisecond clock: local wall-clock milliseconds since 1899-12-30, modulo 2^32. It jumps
// with the wall clock and wraps about every 49.7 days; compare readings through their
// difference widened to signed 64-bit.
uint32_t FakeGetTickCount();
// The reading that FakeGetTickCount gives at the local date-time aNow.
uint32_t TickCountOf(TDateTime aNow);
