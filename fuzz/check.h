// Invariant checks of the fuzz targets: a broken invariant aborts, so that the fuzzer keeps the
// input that broke it, and the replay test fails.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace vorpalog::fuzz {

inline void require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "broken invariant: %s\n", what);
  std::abort();
}

}  // namespace vorpalog::fuzz
