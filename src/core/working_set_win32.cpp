#include "working_set.h"

#include <windows.h>

namespace agent::core {

TrimResult trim_working_set() {
    TrimResult result;
    // Windows moves the pages to its standby list; they come back without a disk read if used.
    if (SetProcessWorkingSetSize(GetCurrentProcess(), static_cast<SIZE_T>(-1),
                                 static_cast<SIZE_T>(-1))) {
        result.regions = 1;
    }
    result.heap_released = HeapCompact(GetProcessHeap(), 0) != 0;
    return result;
}

}  // namespace agent::core
