// Small general routines of the shared code base.
#pragma once

#include <cstdint>

// The millisecond clock: local wall-clock milliseconds since 1899-12-30, modulo 2^32.
uint32_t FakeGetTickCount();
