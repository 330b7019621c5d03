// The packaged program's data folder handed to the ESC/POS driver: under a user folder whose
// name has letters outside the ANSI code page (and accented ones, which a UTF-8 path read as
// ANSI mangles) the driver must still read the capability database shipped there.
#include "escpos/driver.h"
#include "orchestrator/entry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <windows.h>

namespace agent::orchestrator {
namespace {

constexpr const wchar_t* CAPABILITIES_ENV_W = L"ESCPOS_CAPABILITIES_FILE";

// A database whose only profile the built-in copy does not have.
constexpr std::string_view DATABASE = R"({"format": 1, "profiles": {"SO-NESTE-ARQUIVO": {
  "columns": {"font_a": 42}, "qr": {"native": false},
  "code_pages": [{"name": "PC860", "esc_t": 3, "encoding": "ibm-860"}]}}})";

class CapabilitiesUnderAUserFolder : public ::testing::TestWithParam<const wchar_t*> {
protected:
    void SetUp() override {
        wchar_t temp[MAX_PATH];
        ASSERT_GT(GetTempPathW(MAX_PATH, temp), 0u);
        data_dir_ = std::filesystem::path(temp) / L"capacidades" / GetParam();
        std::filesystem::create_directories(data_dir_ / "escpos");
        std::ofstream(data_dir_ / "escpos" / "capabilities.json", std::ios::binary) << DATABASE;
        _wputenv_s(CAPABILITIES_ENV_W, L"");
    }
    void TearDown() override {
        _wputenv_s(CAPABILITIES_ENV_W, L"");
        std::error_code ec;
        std::filesystem::remove_all(data_dir_.parent_path(), ec);
    }
    std::filesystem::path data_dir_;
};

TEST_P(CapabilitiesUnderAUserFolder, TheDriverReadsTheShippedDatabase) {
    point_driver_at_capabilities(data_dir_);
    const escpos::CapabilityDatabase db = escpos::CapabilityDatabase::load();
    EXPECT_EQ(db.profile("SO-NESTE-ARQUIVO").columns, 42);
}

INSTANTIATE_TEST_SUITE_P(Folders, CapabilitiesUnderAUserFolder,
                         ::testing::Values(L"C\u00e1 Jo\u00e3o",
                                           L"\u042f\u0440\u043e\u0441\u043b\u0430\u0432",
                                           L"\u674e\u96f7"));

}  // namespace
}  // namespace agent::orchestrator
