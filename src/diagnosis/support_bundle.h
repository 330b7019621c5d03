// The support bundle: one zip file with what support needs to see why tickets do not come out,
// and nothing secret.
#pragma once

#include "diagnosis.h"

#include <filesystem>
#include <string>
#include <vector>

namespace agent::diagnosis {

struct BundleFile {
    std::string name;
    std::string bytes;
};

// A zip archive of `files`, stored without compression, names in UTF-8.
std::string zip_archive(const std::vector<BundleFile>& files);

// The report (text and JSON), the settings with the token replaced by "***", the log files, the
// spooler's printer list and the printer's queue, and the test ticket's exact bytes in the
// configured layout with their picture (a PNG on Linux; on Windows a note says why there is none).
// The token's value and its protected form, and the machine's provisioned token, are replaced by
// "***" wherever they would appear.
std::vector<BundleFile> bundle_files(const Report& report, const DiagnosisOptions& options);

// Writes the bundle to `file`; throws std::runtime_error when it cannot be written.
void write_bundle(const std::filesystem::path& file, const Report& report,
                  const DiagnosisOptions& options);

}  // namespace agent::diagnosis
