// A check that holds in every build of a fuzz target: a failure prints where and aborts, which
// libFuzzer reports as a crash with its input.
#pragma once

#include <cstdio>
#include <cstdlib>

#define CHECK(c)                                                              \
  do {                                                                        \
    if (!(c)) {                                                               \
      fprintf(stderr, "check failed: %s (%s:%d)\n", #c, __FILE__, __LINE__); \
      abort();                                                                \
    }                                                                         \
  } while (0)
