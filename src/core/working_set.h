// Giving back the memory that start-up touched and idle does not use. Implemented once per
// platform (working_set_linux.cpp, working_set_win32.cpp).
//
// Start-up runs through a great deal of library code once (the GUI toolkit, the TLS and printing
// stacks, the dynamic linker's relocations) and leaves those pages resident although an idle
// agent never runs them again. Trimming hands them back to the system's file cache; code that
// runs later is mapped in again from there on its first use.
#pragma once

#include <cstddef>

namespace agent::core {

struct TrimResult {
    std::size_t regions = 0;     // mappings given back
    std::size_t bytes = 0;       // resident bytes in them before the trim
    bool heap_released = false;  // the allocator returned free memory to the system
};

// Trims the calling process's working set; safe from any thread at any time.
TrimResult trim_working_set();

}  // namespace agent::core
