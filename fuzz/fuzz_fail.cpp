/*
 * Names a broken property on stderr, then aborts so libFuzzer saves the input.
 */
#include <cstdio>
#include <cstdlib>

#include "fuzz_quiet.h"

namespace fuzzing {

void fail(const char* what) {
    std::fprintf(stderr, "property failed: %s\n", what);
    std::abort();
}

}  // namespace fuzzing
