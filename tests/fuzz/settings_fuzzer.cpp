// Fuzzes the settings store with any bytes as printer_config.json in a settings folder of its own:
// the load never throws and keeps every member of a stored object (the seven known keys in their
// place, the others behind them in file order); a save of what was loaded and a second load give
// back the same map, key order included, and the saved file reads back to the same text.
// Any crash, sanitizer report or broken invariant is a finding.
#include "base/utf8.h"
#include "config/config.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

std::filesystem::path settings_file;

std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return std::move(ss).str();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char pattern[] = "/tmp/settings-fuzz-XXXXXX";
    const char* dir = ::mkdtemp(pattern);
    check(dir != nullptr);
    ::setenv("APPDATA", dir, 1);
    settings_file = agent::config::get_config_path();
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(settings_file.parent_path().parent_path(), ignored);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    using agent::config::AgentConfig;
    const std::string text(reinterpret_cast<const char*>(bytes), size);
    {
        std::ofstream out(settings_file, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }

    const AgentConfig first = agent::config::load_config();
    check(first.is_object());
    // The seven known keys lead, in their order.
    const AgentConfig& defaults = agent::config::DEFAULT_CONFIG();
    check(first.size() >= defaults.size());
    auto it = first.items().begin();
    for (const auto& [key, value] : defaults.items()) {
        check(it.key() == key);
        ++it;
    }
    // Whatever the file held as an object is in the map, each key with its stored value (the
    // last of duplicated keys).
    if (agent::base::is_valid_utf8(text)) {
        AgentConfig stored;
        try {
            stored = AgentConfig::parse(text);
        } catch (const std::exception&) {
        }
        if (stored.is_object()) {
            for (const auto& [key, value] : stored.items()) {
                const auto found = first.find(key);
                check(found != first.end());
                check(*found == value);
            }
        }
    }

    agent::config::save_config(first);
    const std::string saved = read_all(settings_file);
    check(agent::base::is_valid_utf8(saved));
    check(saved == agent::config::to_file_text(first));
    const AgentConfig second = agent::config::load_config();
    check(second == first);
    check(agent::config::to_file_text(second) == saved);
    return 0;
}
