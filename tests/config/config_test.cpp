/*
 * Exercises loading, saving and URL selection of the settings against real files in a temporary
 * folder that APPDATA points to. Saves are compared byte for byte with golden files, and damaged
 * or unreadable files must give the defaults with one logged error. Faults are injected into the
 * steps of replacing a file, and a writer thread races a reader, to show that a reader finds
 * either the old content or the new. The URL and table tests at the end need no files, since they
 * work on maps and constants alone.
 */
#include "config/config.h"

#include "config/durable_file.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <sys/stat.h>
#include <thread>

namespace agent::config {
namespace {

using test::LogCapture;
using test::read_file;
using test::ScopedEnv;
using test::TempDir;
using test::write_file;

// Returns the expected file content from the test data folder, whose path TEST_DATA_DIR supplies
// at build time.
std::string golden(const std::string& name) {
    return read_file(std::filesystem::path(TEST_DATA_DIR) / "config" / "golden" / name);
}

class ConfigTest : public ::testing::Test {
protected:
    TempDir tmp;
    // Must stay declared after tmp: members are built in declaration order, and this initializer
    // already uses the folder's path.
    ScopedEnv appdata{"APPDATA", tmp.path().c_str()};
    std::filesystem::path dir() const { return tmp.path() / "Quorvel"; }
    std::filesystem::path file() const { return dir() / "printer_config.json"; }
};

TEST_F(ConfigTest, NoFileGivesDefaultsAndCreatesOnlyThePrivateFolder) {
    LogCapture logs;
    const AgentConfig config = load_config();
    EXPECT_EQ(config, DEFAULT_CONFIG());
    EXPECT_EQ(config.dump(), DEFAULT_CONFIG().dump());  // same order too
    EXPECT_FALSE(std::filesystem::exists(file()));
    EXPECT_EQ(get_ws_url(config), "wss://app.quorvel.com.br/ws/printer");
    EXPECT_EQ(get_auth_token(config), "");
    EXPECT_TRUE(logs.messages().empty());
    struct stat st {};
    ASSERT_EQ(::stat(dir().c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions with setuid, setgid and sticky,
    // so the folder must be exactly 0700: open to its owner, with nothing for group or others.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(ConfigTest, FolderFallsBackToHomeWithoutAppdata) {
    TempDir home;
    ScopedEnv home_env("HOME", home.path().c_str());
    // The cast gives both list items the type const char*; a bare nullptr beside a string literal
    // would leave the loop's list without a single element type.
    for (const char* value : {static_cast<const char*>(nullptr), ""}) {
        ScopedEnv unset("APPDATA", value);
        EXPECT_EQ(get_config_dir(), home.path() / "Quorvel");
        EXPECT_TRUE(std::filesystem::is_directory(home.path() / "Quorvel"));
    }
}

// APPDATA names a regular file here, so no folder can be made beneath it. Unlike a damaged
// settings file, this does not end in defaults: load_config lets the exception through, just as
// save_config does.
TEST_F(ConfigTest, FolderThatCannotBeCreatedIsAnErrorForTheCaller) {
    write_file(tmp / "file", "x");
    ScopedEnv blocked("APPDATA", (tmp / "file").c_str());
    EXPECT_THROW(get_config_dir(), std::filesystem::filesystem_error);
    EXPECT_THROW(load_config(), std::filesystem::filesystem_error);
    EXPECT_THROW(save_config(DEFAULT_CONFIG()), std::filesystem::filesystem_error);
}

TEST_F(ConfigTest, DefaultsAreSavedByteForByte) {
    LogCapture logs;
    save_config(DEFAULT_CONFIG());
    EXPECT_EQ(read_file(file()), golden("default_config.json"));
    EXPECT_EQ(logs.count("INFO config: Configuração salva em " + file().string()), 1u);
}

TEST_F(ConfigTest, CarriedOverKeysKeepFileOrderAndComeBackUnchanged) {
    // Called for its side effect: it creates the folder, which has to exist before the test puts a
    // file of its own there.
    get_config_dir();
    write_file(file(), golden("carried_over_input.json"));
    const AgentConfig config = load_config();
    save_config(config);
    EXPECT_EQ(read_file(file()), golden("carried_over_config.json"));
    // What was written reads back to the same map.
    EXPECT_EQ(load_config(), config);
}

TEST_F(ConfigTest, PartialFileKeepsDefaultOrder) {
    get_config_dir();
    write_file(file(), R"({"printer_name": "EPSON TM-T20II"})");
    AgentConfig expected = DEFAULT_CONFIG();
    expected["printer_name"] = "EPSON TM-T20II";
    const AgentConfig config = load_config();
    // Comparing the dumped text also checks key order: a value read from the file must take the
    // default key's place, not move to the end.
    EXPECT_EQ(config.dump(), expected.dump());
}

struct BadFile {
    const char* name;
    // A std::string rather than a C string, because the UTF-16 row contains zero bytes.
    std::string bytes;
};

// Test names carry the row name; keep the row out of the listing.
void PrintTo(const BadFile& row, std::ostream* os) {
    *os << row.name;
}

class BadConfigFile : public ConfigTest, public ::testing::WithParamInterface<BadFile> {};

TEST_P(BadConfigFile, LogsOneErrorAndGivesDefaultsLeavingTheFileAlone) {
    get_config_dir();
    write_file(file(), GetParam().bytes);
    LogCapture logs;
    const AgentConfig config = load_config();
    EXPECT_EQ(config.dump(), DEFAULT_CONFIG().dump());
    // Has to be an ASSERT: with no message logged, going on would index an empty list below.
    ASSERT_EQ(logs.messages().size(), 1u) << logs.joined();
    // Searching backwards from position 0 can match only at the start, so a result of 0 means that
    // the message begins with this prefix.
    EXPECT_EQ(logs.messages()[0].rfind("ERROR config: Erro ao carregar config: ", 0), 0u)
        << logs.messages()[0];
    EXPECT_EQ(read_file(file()), GetParam().bytes);
}

// The array, number, string and null rows are valid JSON but not objects; the others fail as JSON
// or as UTF-8. In latin1, the byte e3 announces a three-byte sequence but is followed by a plain
// o. The last row passes its length, 6, because its zero bytes would otherwise cut it short. The
// lambda turns the row names into test names, so they must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Table, BadConfigFile,
                         ::testing::Values(BadFile{"array", R"([{"printer_name": "x"}])"},
                                           BadFile{"number", "42"}, BadFile{"string", R"("text")"},
                                           BadFile{"null", "null"}, BadFile{"empty", ""},
                                           BadFile{"not_json", "printer_name = x"},
                                           BadFile{"truncated", R"({"printer_name": "x")"},
                                           BadFile{"latin1", "{\"printer_name\": \"Balc\xe3o\"}"},
                                           BadFile{"bare_byte_outside_string", "{\"a\": 1}\xff"},
                                           BadFile{"utf16_bom", std::string("\xff\xfe{\0}\0", 6)}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(ConfigTest, UnreadablePathLogsOneError) {
    std::filesystem::create_directories(file());  // a folder where the file should be
    LogCapture logs;
    EXPECT_EQ(load_config(), DEFAULT_CONFIG());
    EXPECT_EQ(logs.count("Erro ao carregar config: "), 1u);
}

TEST_F(ConfigTest, NonAsciiIsWrittenAsUtf8NotEscapes) {
    AgentConfig config = DEFAULT_CONFIG();
    config["printer_name"] = "Impressora Balcão Nº1";
    save_config(config);
    const std::string text = read_file(file());
    EXPECT_NE(text.find("\"printer_name\": \"Impressora Balcão Nº1\""), std::string::npos);
    EXPECT_EQ(text.find("\\u"), std::string::npos);
}

TEST_F(ConfigTest, FailedSaveLeavesTheOldFileAndNoLeftovers) {
    save_config(DEFAULT_CONFIG());
    const std::string before = read_file(file());
    AgentConfig bad = DEFAULT_CONFIG();
    bad["printer_name"] = std::string("\xff\xfe");  // cannot be written as UTF-8 text
    // Capturing starts after the first, successful save, so its message does not count against the
    // zero expected below.
    LogCapture logs;
    EXPECT_ANY_THROW(save_config(bad));
    EXPECT_EQ(read_file(file()), before);
    EXPECT_EQ(logs.count("Configuração salva"), 0u);

    // A rename that the system refuses (a folder in the file's place) is an error too.
    std::filesystem::remove(file());
    // The subfolder makes the obstacle a folder that is not empty, which a rename cannot replace.
    std::filesystem::create_directories(file() / "sub");
    EXPECT_ANY_THROW(save_config(DEFAULT_CONFIG()));
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir())) {
        ++entries;
    }
    // The one entry is the obstructing folder itself; the iterator does not descend, so its
    // subfolder is not counted.
    EXPECT_EQ(entries, 1u) << "temporary file left behind";
}

// A fault at each step of a save: up to the rename the old file stays as it was, with its mode,
// and nothing else is left in the folder; the folder's flush comes after the new file is in
// place, so its failure is reported and the save stands.
struct StepFault {
    const char* name;
    ReplaceStep step;
    bool replaced;  // the new file is in place all the same
};

void PrintTo(const StepFault& row, std::ostream* os) {
    *os << row.name;
}

class SaveFault : public ConfigTest, public ::testing::WithParamInterface<StepFault> {};

TEST_P(SaveFault, LeavesTheOldFileWholeUpToTheRename) {
    const StepFault& row = GetParam();
    AgentConfig old = DEFAULT_CONFIG();
    old["printer_name"] = "Balcão";
    save_config(old);
    // Gives the old file a known mode for the check at the end. In the SyncFolder row the new file
    // must have taken 0640 over; in the other rows the old file must still have it.
    ASSERT_EQ(::chmod(file().c_str(), 0640), 0);
    const std::string before = read_file(file());

    AgentConfig next = DEFAULT_CONFIG();
    next["printer_name"] = "Caixa 2";
    std::vector<ReplaceStep> steps;
    // replace_file calls this hook with the step it has reached. The hook records the step and
    // reports a full disk only for the row's own step; an empty error code lets the others go
    // ahead.
    const auto fault = [&](ReplaceStep step) -> std::error_code {
        steps.push_back(step);
        return step == row.step ? std::make_error_code(std::errc::no_space_on_device)
                                : std::error_code();
    };
    if (row.replaced) {
        // Once the new file is in place the error is returned, not thrown, so a caller can tell a
        // save that stands from one that failed.
        EXPECT_EQ(replace_file(file(), to_file_text(next), fault),
                  std::make_error_code(std::errc::no_space_on_device));
        EXPECT_EQ(read_file(file()), to_file_text(next));
    } else {
        // A try block instead of EXPECT_THROW, because both the error code and the message, which
        // must name the settings file, are examined.
        try {
            replace_file(file(), to_file_text(next), fault);
            ADD_FAILURE() << "the save went on past a failed step";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code(), std::make_error_code(std::errc::no_space_on_device));
            EXPECT_NE(std::string(e.what()).find("printer_config.json"), std::string::npos);
        }
        EXPECT_EQ(read_file(file()), before);
    }
    // Proves that the row's step was really reached, so the fault was tried at the intended place.
    EXPECT_NE(std::find(steps.begin(), steps.end(), row.step), steps.end()) << "step never taken";
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir())) {
        ++entries;
    }
    EXPECT_EQ(entries, 1u) << "temporary file left behind";
}

INSTANTIATE_TEST_SUITE_P(Steps, SaveFault,
                         ::testing::Values(StepFault{"Create", ReplaceStep::create, false},
                                           StepFault{"Write", ReplaceStep::write, false},
                                           StepFault{"Sync", ReplaceStep::sync, false},
                                           StepFault{"Close", ReplaceStep::close, false},
                                           StepFault{"Rename", ReplaceStep::rename, false},
                                           StepFault{"SyncFolder", ReplaceStep::sync_folder, true}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(ConfigTest, ASaveKeepsTheModeOfTheFileItReplaces) {
    save_config(DEFAULT_CONFIG());
    // Three different modes, so a save that gave the new file one fixed mode could match at most
    // one pass.
    for (const mode_t mode : {0600u, 0640u, 0604u}) {
        ASSERT_EQ(::chmod(file().c_str(), mode), 0);
        save_config(DEFAULT_CONFIG());
        struct stat st {};
        ASSERT_EQ(::stat(file().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, mode);
    }
}

// The two names differ in letter and length, 20000 against 30000, so a truncated or mixed file can
// equal neither. A file that failed to parse would give the default name, which matches neither as
// well, and would also log an error.
TEST_F(ConfigTest, ConcurrentLoadNeverSeesAHalfWrittenFile) {
    AgentConfig a = DEFAULT_CONFIG();
    a["printer_name"] = std::string(20000, 'a');
    AgentConfig b = DEFAULT_CONFIG();
    b["printer_name"] = std::string(30000, 'b');
    // Puts a complete file in place before the threads start; without it the first load could find
    // no file and return the defaults.
    save_config(a);
    std::atomic<bool> done{false};
    LogCapture logs;
    std::thread writer([&] {
        for (int i = 0; i < 200; ++i) {
            // Even rounds write b, so the first write already changes what the file holds, and
            // each later one changes it again.
            save_config(i % 2 == 0 ? b : a);
        }
        done = true;
    });
    int loads = 0;
    while (!done) {
        const AgentConfig seen = load_config();
        // Binds to the string inside seen, avoiding a copy of up to 30000 characters; it is valid
        // only while seen lives, that is, for this pass.
        const auto& name = seen["printer_name"].get_ref<const std::string&>();
        ASSERT_TRUE(name == a["printer_name"] || name == b["printer_name"]);
        ++loads;
    }
    writer.join();
    // Without this the test could pass having checked nothing, if the writer finished before the
    // first load.
    EXPECT_GT(loads, 0);
    EXPECT_EQ(logs.count("Erro ao carregar config"), 0u);
}

struct UrlCase {
    const char* name;
    AgentConfig config;
    std::string url;
};

// Test names carry the row name; keep the row out of the listing.
void PrintTo(const UrlCase& row, std::ostream* os) {
    *os << row.name;
}

// Needs no temporary folder or APPDATA, because the URL is worked out from the map handed over.
class WsUrl : public ::testing::TestWithParam<UrlCase> {};

TEST_P(WsUrl, FollowsTheEnvironmentTable) {
    EXPECT_EQ(get_ws_url(GetParam().config), GetParam().url);
}

INSTANTIATE_TEST_SUITE_P(
    Table, WsUrl,
    ::testing::Values(
        UrlCase{"localhost", {{"environment", "localhost"}}, "ws://localhost:8000/ws/printer"},
        UrlCase{"homologacao",
                {{"environment", "homologacao"}},
                "wss://homolog.quorvel.com.br/ws/printer"},
        UrlCase{
            "producao_us", {{"environment", "producao_us"}}, "wss://app.tembrix.com/ws/printer"},
        UrlCase{"absent", AgentConfig::object(), "wss://app.quorvel.com.br/ws/printer"},
        UrlCase{
            "other_case", {{"environment", "Localhost"}}, "wss://app.quorvel.com.br/ws/printer"},
        UrlCase{"not_text", {{"environment", 3}}, "wss://app.quorvel.com.br/ws/printer"},
        UrlCase{"custom_without_url", {{"environment", "custom"}}, ""},
        UrlCase{"custom_url_not_text", {{"environment", "custom"}, {"server_url", true}}, ""},
        UrlCase{"custom_untrimmed",
                {{"environment", "custom"}, {"server_url", "  ws://10.0.0.5:9000/ws/printer "}},
                "  ws://10.0.0.5:9000/ws/printer "},
        UrlCase{"custom_is_case_sensitive",
                {{"environment", "Custom"}, {"server_url", "ws://x/ws/printer"}},
                "wss://app.quorvel.com.br/ws/printer"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(ConfigTables, LabelsAndEnvironmentsShareKeysAndOrder) {
    // The extra label is custom, which has no fixed URL and must come last. Stopping here on a
    // size mismatch also keeps the loop from indexing past the end of the labels.
    ASSERT_EQ(ENVIRONMENT_LABELS.size(), ENVIRONMENTS.size() + 1);
    for (std::size_t i = 0; i < ENVIRONMENTS.size(); ++i) {
        EXPECT_EQ(ENVIRONMENTS[i].first, ENVIRONMENT_LABELS[i].first);
        EXPECT_TRUE(ENVIRONMENTS[i].second.ends_with("/ws/printer"));
    }
    EXPECT_EQ(ENVIRONMENT_LABELS.back().first, "custom");
}

}  // namespace
}  // namespace agent::config
