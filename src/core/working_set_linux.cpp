#include "working_set.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <link.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace agent::core {

namespace {

// A mapping of a file that can only hold the file's own bytes: private, never writable, and
// without private copies of pages (a debugger's breakpoints would be such copies).
struct FileMapping {
    std::uintptr_t begin = 0;
    std::uintptr_t end = 0;
    std::size_t rss_kb = 0;
};

std::vector<FileMapping> read_clean_file_mappings() {
    std::vector<FileMapping> mappings;
    FILE* smaps = std::fopen("/proc/self/smaps", "re");
    if (smaps == nullptr) {
        return mappings;
    }
    // A mapping's header line comes first, then its "Key: value kB" lines.
    FileMapping current;
    bool candidate = false;
    std::size_t anonymous_kb = 0;
    const auto finish = [&] {
        if (candidate && anonymous_kb == 0 && current.rss_kb != 0) {
            mappings.push_back(current);
        }
    };
    char line[4096];
    while (std::fgets(line, sizeof line, smaps) != nullptr) {
        unsigned long begin = 0;
        unsigned long end = 0;
        char perms[5] = {};
        unsigned long offset = 0;
        char device[16] = {};
        unsigned long inode = 0;
        int path_at = 0;
        if (std::sscanf(line, "%lx-%lx %4s %lx %15s %lu %n", &begin, &end, perms, &offset, device,
                        &inode, &path_at) == 6) {
            finish();
            current = FileMapping{begin, end, 0};
            anonymous_kb = 0;
            candidate = inode != 0 && line[path_at] == '/' && perms[0] == 'r' && perms[1] == '-' &&
                        perms[3] == 'p';
            continue;
        }
        std::size_t kb = 0;
        if (std::sscanf(line, "Rss: %zu kB", &kb) == 1) {
            current.rss_kb = kb;
        } else if (std::sscanf(line, "Anonymous: %zu kB", &kb) == 1) {
            anonymous_kb = kb;
        }
    }
    finish();
    std::fclose(smaps);
    return mappings;
}

bool has_text_relocations(const dl_phdr_info& object) {
    for (int i = 0; i < object.dlpi_phnum; ++i) {
        const auto& ph = object.dlpi_phdr[i];
        if (ph.p_type != PT_DYNAMIC) {
            continue;
        }
        const auto* dyn = reinterpret_cast<const ElfW(Dyn)*>(object.dlpi_addr + ph.p_vaddr);
        for (; dyn->d_tag != DT_NULL; ++dyn) {
            if (dyn->d_tag == DT_TEXTREL ||
                (dyn->d_tag == DT_FLAGS && (dyn->d_un.d_val & DF_TEXTREL) != 0)) {
                return true;
            }
        }
    }
    return false;
}

struct Walk {
    const std::vector<FileMapping>* mappings;
    std::uintptr_t page;
    TrimResult* result;
};

// Called for each loaded program and library while the dynamic linker's list is locked, so none
// of them can be unloaded meanwhile. Its read-only segments (code, constants, symbol and
// relocation tables) are never written, also not while another library is being loaded: the
// pages that come back on the next use are the file's bytes, as before.
int trim_object(dl_phdr_info* object, std::size_t, void* data) {
    auto& walk = *static_cast<Walk*>(data);
    if (has_text_relocations(*object)) {
        return 0;
    }
    for (int i = 0; i < object->dlpi_phnum; ++i) {
        const auto& ph = object->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W) != 0 || ph.p_memsz == 0) {
            continue;
        }
        const std::uintptr_t first = object->dlpi_addr + ph.p_vaddr;
        const std::uintptr_t begin = first & ~(walk.page - 1);
        const std::uintptr_t end = (first + ph.p_memsz + walk.page - 1) & ~(walk.page - 1);
        for (const auto& m : *walk.mappings) {
            if (m.begin < begin || m.end > end) {
                continue;
            }
            if (madvise(reinterpret_cast<void*>(m.begin), m.end - m.begin, MADV_DONTNEED) == 0) {
                ++walk.result->regions;
                walk.result->bytes += m.rss_kb * 1024;
            }
        }
    }
    return 0;
}

}  // namespace

TrimResult trim_working_set() {
    TrimResult result;
    result.heap_released = malloc_trim(0) != 0;
    const auto mappings = read_clean_file_mappings();
    Walk walk{&mappings, static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE)), &result};
    dl_iterate_phdr(trim_object, &walk);
    return result;
}

}  // namespace agent::core
