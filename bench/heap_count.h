// Heap accounting for the benchmark binary: every malloc-family call and
// every operator new, from this program and its shared libraries, is counted.
#pragma once

#include <cstddef>

struct heap_stats {
    std::size_t peak = 0;   // most bytes live at once since heap_reset
    std::size_t allocs = 0; // allocations since heap_reset
};
void heap_reset();      // starts counting, from zero
heap_stats heap_read(); // stops counting; peak is above the bytes live at heap_reset
