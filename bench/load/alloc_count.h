// Heap allocations of the whole process, counted by a replaced operator
// new linked into the program (no LD_PRELOAD). Only allocations through
// operator new are seen: Qt's and the component's containers use it;
// direct malloc calls are not counted.
#pragma once

#include <cstdint>

namespace load {
uint64_t Allocations();
}  // namespace load
