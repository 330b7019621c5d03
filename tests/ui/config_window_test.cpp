// The settings window on Qt's offscreen platform: loading, saving, the test print on its own
// thread, the status card, the wheel and the window's size. Message boxes are answered here.
#include "ui/config_window.h"

#include "config/config.h"
#include "config/machine_settings.h"
#include "config/provisioned_token.h"
#include "support/gui_wait.h"
#include "support/log_capture.h"
#include "support/settings.h"
#include "support/temp_dir.h"
#include "ui/logs_window.h"
#include "ui/message_box.h"
#include "ui/widgets.h"

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QWheelEvent>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace agent::ui {
namespace {

using namespace std::chrono_literals;
using test::wait_until;

// One answered message box. The defaulted comparison lets a test compare the whole list with the
// expected one, which checks number, order, kind and both texts at once.
struct Box {
    BoxKind kind;
    std::string title;
    std::string text;
    bool operator==(const Box&) const = default;
};

// Found by gtest through the argument's namespace, so a failed comparison prints kind number,
// title and text instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const Box& box) {
    return out << static_cast<int>(box.kind) << " " << box.title << " | " << box.text;
}

// The real images, reached from the test data directory. Tests that need a logo pass this path to
// system(); the others run with the temporary directory, where no image is found.
std::filesystem::path assets() {
    return std::filesystem::path(TEST_DATA_DIR) / ".." / "assets";
}

// Gives each test its own APPDATA directory, answers message boxes and records what the window
// reports. The test body and the window's own code run on the GUI thread; the printer list and the
// test print run on others, so a test must wait for them before it looks at their results.
class ConfigWindowTest : public ::testing::Test {
protected:
    test::TempDir tmp;
    // Must stay below tmp: members are built in declaration order and this one reads tmp's path.
    // Destruction runs the other way round, so this member goes before the directory does.
    test::ScopedEnv appdata{"APPDATA", tmp.path().c_str()};
    std::vector<Box> boxes;
    // Shared with the window's printer-list thread, which may outlive the test.
    std::shared_ptr<std::vector<std::string>> printer_names =
        std::make_shared<std::vector<std::string>>();
    // A reference into the shared vector, so `printers = {...}` changes what the list function
    // returns next. The vector has no lock: assign it before a window opens or once
    // loading_printers() is false, not while a list is being read.
    std::vector<std::string>& printers = *printer_names;
    // The maps handed to the save callback, in order. Its size tells how many saves succeeded,
    // since a failed save does not call back.
    std::vector<config::AgentConfig> saved;
    // The parents passed to the open_logs hook. They are kept for comparing pointers and are not
    // dereferenced.
    std::vector<QWidget*> logs_parents;

    ConfigWindowTest() {
        // Stands in for real message boxes: it records the box and answers yes at once, so no test
        // blocks on a dialog that nobody can click.
        set_box_answerer([this](BoxKind kind, const QString& title, const QString& text) {
            boxes.push_back({kind, title.toStdString(), text.toStdString()});
            return true;
        });
    }
    ~ConfigWindowTest() override {
        // A test may end with its window still open, for instance after a failed ASSERT. Closing
        // it here keeps the next test from being handed this one by show(), which returns an open
        // window instead of building a new one.
        if (ConfigWindow* w = ConfigWindow::instance()) {
            w->_close();
        }
        // Closing a window only posts its deletion. No event loop takes over between tests, so the
        // deletion is run here, while the fixture members its callbacks refer to still exist.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // Comes last because the answerer captures this fixture: left in place, it would write to
        // a destroyed vector at the next box.
        set_box_answerer(nullptr);
    }

    // The defaults with a custom environment, so that the URL field is editable and shows the URL
    // given here. The printer is one that the empty default list does not contain.
    static config::AgentConfig settings() {
        config::AgentConfig map = config::DEFAULT_CONFIG();
        map["environment"] = "custom";
        map["server_url"] = "ws://127.0.0.1:9/ws";
        map["printer_name"] = "Recibo";
        return map;
    }

    // Replaces what the window asks of the operating system. The printer function captures the
    // shared pointer by value and not `this`, because its thread may still be running after the
    // fixture is gone. Without a path for images, the window looks for them in the temporary
    // directory.
    ConfigWindowSystem system(std::filesystem::path images = {}) {
        ConfigWindowSystem s;
        s.list_printers = [names = printer_names] { return *names; };
        s.test_print = [](const std::string& p) { return base::Outcome::success("pipeline " + p); };
        s.open_logs = [this](QWidget* parent) { logs_parents.push_back(parent); };
        s.image_dir = images.empty() ? tmp.path() : images;
        return s;
    }

    // Opens the window and waits for its printer list.
    ConfigWindow* open(const config::AgentConfig& map,
                       ConfigWindow::TestPrintCallback test_print = {},
                       ConfigWindow::TestConnectionCallback test_connection = {},
                       const std::string& status = "disconnected") {
        // If a window is already open, show() returns that one and the arguments given here have
        // no effect, which the test of a second show relies on.
        ConfigWindow* w = ConfigWindow::show(
            map, [this](const config::AgentConfig& c) { saved.push_back(c); },
            std::move(test_print), std::move(test_connection), status, system());
        // The list is filled in later from another thread, so a check of the printer field before
        // this point would depend on timing. EXPECT is used because the ASSERT macros return
        // without a value and do not compile in a function that returns one.
        EXPECT_TRUE(wait_until([w] { return !w->loading_printers(); }));
        return w;
    }

    static void choose_environment(ConfigWindow* w, const QString& label) {
        const int index = w->env_combo()->findText(label);
        // A failed ASSERT leaves only this helper, not the test that called it.
        ASSERT_GE(index, 0) << label.toStdString();
        w->env_combo()->setCurrentIndex(index);
        // Qt emits activated() for a choice made by the user, not for setCurrentIndex(), so the
        // helper emits it to make the change look like a click.
        emit w->env_combo()->activated(index);
    }
};

TEST_F(ConfigWindowTest, OpensOnceWithTitleIconLogoSizeAndRaisesOnASecondShow) {
    ConfigWindow* w = ConfigWindow::show(settings(), {}, {}, {}, "connected", system(assets()));
    QWidget* window = w->window();
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Configurações · Agente de Impressão"));
    EXPECT_TRUE(w->has_icon());
    EXPECT_TRUE(w->has_logo());
    EXPECT_FALSE(QApplication::windowIcon().isNull()) << "later windows get the icon too";
    EXPECT_EQ(window->width(), 490);
    EXPECT_EQ(window->minimumWidth(), 490);
    EXPECT_EQ(window->maximumWidth(), 490);
    const QRect area = window->screen()->availableGeometry();
    // The wanted height is the one that would show the whole page: the window's hint with the
    // scroll area's own hint swapped for that of its content. _window_height then fits this to the
    // screen. Comparing with the same calculation keeps the test independent of fonts and styles.
    EXPECT_EQ(window->height(),
              ConfigWindow::_window_height(window->sizeHint().height() -
                                               w->scroll_area()->sizeHint().height() +
                                               w->content()->sizeHint().height(),
                                           area.height()));
    // Centred within the available area, counted from its own origin. On an area 800 wide that
    // starts at 0, x is (800 - 490) / 2 = 155.
    EXPECT_EQ(window->x(), area.x() + (area.width() - 490) / 2);
    EXPECT_EQ(window->y(), area.y() + (area.height() - window->height()) / 2);
    EXPECT_EQ(w->status_label()->text(), QStringLiteral("Conectado"));
    EXPECT_EQ(w->scroll_area()->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);

    // An unsaved edit that a rebuilt or reloaded window would lose. The second show passes other
    // settings and another status, and neither may reach the open window.
    w->url_entry()->setText(QStringLiteral("ws://editado"));
    ConfigWindow* again = open(config::DEFAULT_CONFIG(), {}, {}, "connecting");
    EXPECT_EQ(again, w);
    EXPECT_EQ(w->url_entry()->text(), QStringLiteral("ws://editado"));
    EXPECT_EQ(w->status_label()->text(), QStringLiteral("Conectado"));
    // The same pointer alone would not rule out a stray second window, so the visible top-level
    // windows with this title are counted as well.
    int windows = 0;
    for (QWidget* top : QApplication::topLevelWidgets()) {
        windows += top->windowTitle() == window->windowTitle() && top->isVisible() ? 1 : 0;
    }
    EXPECT_EQ(windows, 1);

    // Closed: forgotten, and the next show builds a new window.
    window->close();
    // The instance is forgotten on close, before the deferred deletion has run. A show() in
    // between therefore does not get a window that is about to be destroyed.
    EXPECT_EQ(ConfigWindow::instance(), nullptr);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ConfigWindow* fresh = open(settings());
    EXPECT_EQ(fresh->url_entry()->text(), QStringLiteral("ws://127.0.0.1:9/ws"));
}

TEST_F(ConfigWindowTest, MissingImagesLeaveNoLogoAndABadLogoIsSkipped) {
    // The file exists but cannot be decoded, which is a different path from a missing file. The
    // icon covers the other one: nothing is written for it.
    test::write_file(tmp / "logo.png", "not a png");
    ConfigWindow* w = open(settings());
    EXPECT_FALSE(w->has_logo());
    EXPECT_FALSE(w->has_icon());
}

// One row: settings laid over a default map, the printers listed, what the window shows and
// what "Salvar" stores.
struct LoadSaveCase {
    std::string name;
    // Laid over the default map key by key. A null value removes the key, which is how a row
    // describes a file without that option.
    nlohmann::ordered_json overrides;
    std::vector<std::string> printers;
    // Runs after the shown values have been checked and before the save. So `url` and `printer`
    // describe the window as loaded, while `stored` describes it after this edit.
    std::function<void(ConfigWindow*)> edit;
    QString env;
    bool url_enabled;
    QString url;
    QString printer;
    QString receipt;
    nlohmann::ordered_json stored;  // members the saved map must hold
};

// gtest calls this to describe the parameter; without it, a failure would show the struct as a
// dump of bytes.
void PrintTo(const LoadSaveCase& row, std::ostream* out) {
    *out << row.name;
}

// Joins the fixture with the parameter source, so the rows can use open(), saved and boxes like
// the other tests.
class LoadSave : public ConfigWindowTest, public ::testing::WithParamInterface<LoadSaveCase> {};

TEST_P(LoadSave, ShowsAndStores) {
    const LoadSaveCase& c = GetParam();
    config::AgentConfig map = config::DEFAULT_CONFIG();
    for (const auto& [key, value] : c.overrides.items()) {
        if (value.is_null()) {
            map.erase(key);
        } else {
            map[key] = value;
        }
    }
    config::save_config(map);  // the window shows what the agent loaded: the user's file
    // Has to come before open(), which starts reading the list.
    printers = c.printers;
    ConfigWindow* w = open(map);
    EXPECT_EQ(w->env_text(), c.env);
    EXPECT_EQ(w->url_entry()->isEnabled(), c.url_enabled);
    EXPECT_EQ(w->url_entry()->text(), c.url);
    EXPECT_EQ(w->printer_combo()->currentText(), c.printer);
    EXPECT_EQ(w->receipt_combo()->currentText(), c.receipt);
    if (c.edit) {
        c.edit(w);
    }
    w->_save();

    // ASSERT, because saved[0] is read below and would be out of bounds after a failed save.
    ASSERT_EQ(saved.size(), 1u);
    const config::AgentConfig on_disk = config::load_config();
    for (const auto& [key, value] : c.stored.items()) {
        // Compared twice: the map the agent goes on with and the file read back must agree on each
        // key the row names. Keys outside the row are not compared.
        EXPECT_EQ(saved[0].at(key), value) << key;
        EXPECT_EQ(on_disk.at(key), value) << key;
    }
    // The window adopts the same map it handed out, so a second save starts from the saved state
    // and not from the one it was opened with.
    EXPECT_EQ(w->settings(), saved[0]);
    EXPECT_EQ(saved[0].find("auth_token"), saved[0].end()) << "no clear token in the map";
    // Comparing the whole list also proves that loading odd settings raised no box of its own.
    EXPECT_EQ(boxes, (std::vector<Box>{{BoxKind::info, "Configurações salvas",
                                        "As configurações foram salvas com sucesso!"}}));
}

// Builds an edit step for a row. The token is copied into the returned function, because the
// parameter is gone by the time the row runs.
const auto set_token = [](std::string token) {
    return [token](ConfigWindow* w) { w->token_entry()->setText(QString::fromStdString(token)); };
};

// After name, overrides, printers and edit come the expected environment, whether the URL is
// editable, URL, printer, layout and stored members. Two rows differ only in the list: with no
// saved printer and {"A", "B"}, "A" is shown and stored; with an empty list, the name stays "".
// The name function at the end makes the test names, so row names may hold only letters and
// digits.
INSTANTIATE_TEST_SUITE_P(
    ConfigWindow, LoadSave,
    ::testing::Values(LoadSaveCase{"UnknownEnvironmentKey",
                                   {{"environment", "marte"}, {"server_url", "ws://antigo"}},
                                   {},
                                   {},
                                   "Produção Brasil",
                                   false,
                                   "wss://app.quorvel.com.br/ws/printer",
                                   "",
                                   "Modelo reduzido",
                                   // The table's URL is not the user's: the file keeps its own.
                                   {{"environment", "producao_br"}, {"server_url", "ws://antigo"}}},
                      LoadSaveCase{"UnknownLayout",
                                   {{"environment", "localhost"}, {"receipt_model", "matricial"}},
                                   {},
                                   {},
                                   "Localhost",
                                   false,
                                   "ws://localhost:8000/ws/printer",
                                   "",
                                   "Modelo reduzido",
                                   {{"receipt_model", "default"}, {"environment", "localhost"}}},
                      LoadSaveCase{
                          "SavedPrinterNotListed",
                          {{"printer_name", "Balcao"}, {"receipt_model", "thermal_classic"}},
                          {"A", "B"},
                          {},
                          "Produção - Quorvel",
                          false,
                          "wss://app.quorvel.com.br/ws/printer",
                          "Balcao",
                          "Modelo destaque",
                          {{"printer_name", "Balcao"}, {"receipt_model", "thermal_classic"}}},
                      LoadSaveCase{"FirstPrinterPreselected",
                                   {{"printer_name", ""}},
                                   {"A", "B"},
                                   {},
                                   "Produção - Quorvel",
                                   false,
                                   "wss://app.quorvel.com.br/ws/printer",
                                   "A",
                                   "Modelo reduzido",
                                   {{"printer_name", "A"}}},
                      LoadSaveCase{"NoPrinters",
                                   {{"printer_name", ""}},
                                   {},
                                   {},
                                   "Produção - Quorvel",
                                   false,
                                   "wss://app.quorvel.com.br/ws/printer",
                                   "",
                                   "Modelo reduzido",
                                   {{"printer_name", ""}}},
                      LoadSaveCase{"TrimsAndATokenOfBlanks",
                                   {{"environment", "custom"}, {"server_url", "ws://a"}},
                                   {},
                                   [](ConfigWindow* w) {
                                       w->url_entry()->setText(
                                           "  ws://10.0.0.5:8000/ws/printer \t");
                                       w->printer_combo()->setEditText("  Caixa 1  ");
                                       // Three blanks are trimmed to nothing, and an empty token
                                       // must be stored as an empty string, not as the protected
                                       // form of blanks.
                                       w->token_entry()->setText("   ");
                                   },
                                   "Personalizado",
                                   true,
                                   "ws://a",
                                   "",
                                   "Modelo reduzido",
                                   {{"server_url", "ws://10.0.0.5:8000/ws/printer"},
                                    {"printer_name", "Caixa 1"},
                                    {"environment", "custom"},
                                    {"auth_token_encrypted", ""}}},
                      LoadSaveCase{"UnknownKeysAndAbsentOptions",
                                   {{"auto_connect", nullptr},
                                    {"start_with_windows", nullptr},
                                    {"extra", {{"a", 1}, {"b", {true, "x"}}}}},
                                   {},
                                   [](ConfigWindow* w) {
                                       // Both keys were removed by null, and a missing option
                                       // counts as switched on. The save then writes the values
                                       // out: auto_connect true as shown, start_with_windows false
                                       // after the click below.
                                       EXPECT_TRUE(w->auto_connect()->isChecked());
                                       EXPECT_TRUE(w->start_windows()->isChecked());
                                       w->start_windows()->setChecked(false);
                                   },
                                   "Produção - Quorvel",
                                   false,
                                   "wss://app.quorvel.com.br/ws/printer",
                                   "",
                                   "Modelo reduzido",
                                   {{"extra", {{"a", 1}, {"b", {true, "x"}}}},
                                    {"auto_connect", true},
                                    {"start_with_windows", false}}},
                      LoadSaveCase{"TokenTrimmedAndProtected",
                                   {},
                                   {},
                                   set_token("  segredo-123 "),
                                   "Produção - Quorvel",
                                   false,
                                   "wss://app.quorvel.com.br/ws/printer",
                                   "",
                                   "Modelo reduzido",
                                   {}}),
    [](const auto& row) { return row.param.name; });

TEST_F(ConfigWindowTest, TheTokenIsShownMaskedAndStoredOnlyProtected) {
    config::AgentConfig map = settings();
    config::set_auth_token(map, "segredo-123");
    ConfigWindow* w = open(map);
    EXPECT_EQ(w->token_entry()->text(), QStringLiteral("segredo-123"));
    // displayText() is what the field paints, text() what it holds. "segredo-123" has 11
    // characters, hence 11 asterisks.
    EXPECT_EQ(w->token_entry()->displayText(), QStringLiteral("***********"));
    w->show_token()->setChecked(true);
    EXPECT_EQ(w->token_entry()->displayText(), QStringLiteral("segredo-123"));
    w->show_token()->setChecked(false);
    EXPECT_EQ(w->token_entry()->displayText(), QStringLiteral("***********"));

    w->token_entry()->setText(" novo-token ");
    w->_save();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(config::get_auth_token(saved[0]), "novo-token");
    // Reads the raw file instead of load_config(), because the question is whether the bytes on
    // disk contain the clear text. get_auth_token above shows that the token can still be
    // recovered from the map, without its blanks.
    const std::string file = test::read_file(config::get_config_path());
    EXPECT_EQ(file.find("novo-token"), std::string::npos) << file;
}

TEST_F(ConfigWindowTest, CustomUrlIsEditableAndATableEnvironmentPutsItsUrlBack) {
    config::AgentConfig map = settings();
    map["environment"] = "localhost";
    // The saved URL does not match the environment. For an environment from the table, the table's
    // URL is shown and this one is passed over.
    map["server_url"] = "ws://meu-servidor/ws";
    ConfigWindow* w = open(map);
    EXPECT_FALSE(w->url_entry()->isEnabled());
    EXPECT_EQ(w->url_entry()->text(), QStringLiteral("ws://localhost:8000/ws/printer"));

    // Switching to custom only unlocks the field. The URL last shown stays as a starting point, so
    // the user edits an address instead of an empty field.
    choose_environment(w, QStringLiteral("Personalizado"));
    EXPECT_TRUE(w->url_entry()->isEnabled());
    EXPECT_EQ(w->url_entry()->text(), QStringLiteral("ws://localhost:8000/ws/printer"));
    w->url_entry()->setText(QStringLiteral("ws://outro/ws"));

    // Going back to a table environment discards the typed URL from the field, so what is shown is
    // again where the agent connects.
    choose_environment(w, QStringLiteral("Homologação"));
    EXPECT_FALSE(w->url_entry()->isEnabled());
    EXPECT_EQ(w->url_entry()->text(), QStringLiteral("wss://homolog.quorvel.com.br/ws/printer"));
    w->_save();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0]["environment"], "homologacao");
}

TEST_F(ConfigWindowTest, RefreshRenewsTheListAndKeepsATypedName) {
    printers = {"A"};
    config::AgentConfig map = settings();
    // With a saved name the first printer would not be preselected, and the check for "A" below
    // would say nothing about the list.
    map["printer_name"] = "";
    ConfigWindow* w = open(map);
    EXPECT_EQ(w->printer_combo()->currentText(), QStringLiteral("A"));
    EXPECT_TRUE(w->printer_combo()->isEditable());
    w->printer_combo()->setEditText(QStringLiteral("Minha"));
    printers = {"B", "C"};
    // Returns before the list is read, hence the wait. The count of 2 shows that the new list
    // replaces the old one instead of being added to it, which would give 3.
    w->_refresh_printers();
    ASSERT_TRUE(wait_until([w] { return !w->loading_printers(); }));
    ASSERT_EQ(w->printer_combo()->count(), 2);
    EXPECT_EQ(w->printer_combo()->itemText(1), QStringLiteral("C"));
    // Filling a combo box can select its first item and overwrite the edited text. The window has
    // to put back what the user typed, though "Minha" is in neither list.
    EXPECT_EQ(w->printer_combo()->currentText(), QStringLiteral("Minha"));
    printers = {};  // the spooler failed: an empty list
    w->_refresh_printers();
    ASSERT_TRUE(wait_until([w] { return !w->loading_printers(); }));
    EXPECT_EQ(w->printer_combo()->count(), 0);
    EXPECT_EQ(w->printer_combo()->currentText(), QStringLiteral("Minha"));
}

TEST_F(ConfigWindowTest, LockedFieldsAreReadOnlyWithTheirNoteAndAreNotSaved) {
    // Stands for the directory the administrator controls. It is separate from the fixture's
    // APPDATA, so the test can tell what is written to the user's file from what was set for the
    // machine.
    test::TempDir machine;
    test::ScopedEnv machine_env(config::MACHINE_DIR_ENV, machine.path().c_str());
    test::ScopedPolicyDir policy_dir(machine.path());
    test::write_file(machine / std::string(config::POLICY_FILE_NAME),
                     R"({"environment": "homologacao", "printer_name": "Térmica",
                         "auto_connect": false})");
    test::write_file(config::provisioned_token_path(), "token-da-maquina");
    printers = {"Térmica", "Outra"};
    // Loaded from the files and not from settings(), so that the policy layer takes part in the
    // map.
    ConfigWindow* w = open(config::load_config());

    EXPECT_FALSE(w->env_combo()->isEnabled());
    EXPECT_FALSE(w->url_entry()->isEnabled());
    EXPECT_FALSE(w->printer_combo()->isEnabled());
    EXPECT_FALSE(w->auto_connect()->isEnabled());
    EXPECT_TRUE(w->receipt_combo()->isEnabled());
    EXPECT_TRUE(w->start_windows()->isEnabled());
    EXPECT_EQ(w->env_text(), QStringLiteral("Homologação"));
    EXPECT_EQ(w->printer_combo()->currentText(), QStringLiteral("Térmica"));
    // The environment locks the server: both fields carry the note.
    EXPECT_EQ(w->url_entry()->accessibleDescription(),
              QStringLiteral("Definido pelo administrador"));
    // Three policy keys give four notes, because the environment also locks the URL. The machine's
    // token has no note of its own here; its field carries the text as a placeholder.
    ASSERT_EQ(w->lock_notes().size(), 4u);
    for (QLabel* note : w->lock_notes()) {
        EXPECT_EQ(note->text(), QStringLiteral("Definido pelo administrador"));
        EXPECT_TRUE(note->isVisibleTo(w->window()));
    }
    // The machine's token is used, never shown.
    EXPECT_EQ(w->token_entry()->text(), QString());
    EXPECT_EQ(w->token_entry()->placeholderText(), QStringLiteral("Definido pelo administrador"));

    // Code can still change a disabled field. The save must therefore leave out locked keys by
    // itself and not trust that the widget kept its value.
    w->printer_combo()->setEditText(QStringLiteral("Outra"));  // as if it could be changed
    w->receipt_combo()->setCurrentIndex(1);
    w->_save();
    ASSERT_EQ(saved.size(), 1u);
    const std::string file = test::read_file(config::get_config_path());
    // The quotes make the search match keys in the JSON text. The last entry is a bare value,
    // since the machine's token must not appear under any key.
    for (const char* key :
         {"\"environment\"", "\"printer_name\"", "\"auto_connect\"", "token-da-maquina"}) {
        EXPECT_EQ(file.find(key), std::string::npos) << key << " in " << file;
    }
    EXPECT_NE(file.find("\"receipt_model\": \"thermal_classic\""), std::string::npos) << file;
    EXPECT_EQ(saved[0]["printer_name"], "Térmica");  // the agent goes on with the locked value
    // The user's own token is empty and stays so; the machine's is reached only through
    // connection_token(), which is the one to use when connecting.
    EXPECT_EQ(config::get_auth_token(saved[0]), "");
    EXPECT_EQ(config::connection_token(saved[0]), "token-da-maquina");
    const config::AgentConfig again = config::load_config();
    EXPECT_EQ(again["printer_name"], "Térmica");
    EXPECT_EQ(again["environment"], "homologacao");
}

// A policy on the server's URL alone locks the environment too ("custom"): no other environment
// can take the agent, and the machine's token, to another server.
TEST_F(ConfigWindowTest, APolicyOnTheServerUrlLocksTheEnvironment) {
    test::TempDir machine;
    test::ScopedEnv machine_env(config::MACHINE_DIR_ENV, machine.path().c_str());
    test::ScopedPolicyDir policy_dir(machine.path());
    test::write_file(machine / std::string(config::POLICY_FILE_NAME),
                     R"({"server_url": "wss://central.example/ws/printer"})");
    ConfigWindow* w = open(config::load_config());
    EXPECT_FALSE(w->env_combo()->isEnabled());
    EXPECT_FALSE(w->url_entry()->isEnabled());
    // The policy names no environment, and the default one comes from the table, whose URL would
    // be shown in place of the policy's. Moving to the custom environment is what makes the
    // policy's address the one in force.
    EXPECT_EQ(w->env_text(), QStringLiteral("Personalizado"));
    EXPECT_EQ(w->url_entry()->text(), QStringLiteral("wss://central.example/ws/printer"));
}

// The save keeps the layers: what only came from the machine's defaults is not written into the
// user's file, so a later change of the machine (another printer, another server) reaches them.
TEST_F(ConfigWindowTest, ASaveWritesOnlyWhatTheUserChanged) {
    test::TempDir machine;
    test::ScopedEnv machine_env(config::MACHINE_DIR_ENV, machine.path().c_str());
    test::ScopedPolicyDir policy_dir(machine.path());
    const auto machine_defaults = [&](const std::string& printer) {
        test::write_file(machine / std::string(config::MACHINE_DEFAULTS_FILE_NAME),
                         R"({"environment": "custom", "server_url": "ws://)" + printer +
                             R"(/ws/printer", "printer_name": ")" + printer + R"("})");
    };
    machine_defaults("A");
    printers = {"A", "B"};
    ConfigWindow* w = open(config::load_config());
    // The one change the user makes. Index 1 is the layout stored as thermal_classic.
    w->receipt_combo()->setCurrentIndex(1);
    w->_save();
    ASSERT_EQ(saved.size(), 1u);
    // The full text is compared, including the CRLF line ends, so one extra key copied from the
    // machine's defaults fails the test.
    EXPECT_EQ(test::read_file(config::get_config_path()),
              "{\r\n  \"receipt_model\": \"thermal_classic\"\r\n}");
    EXPECT_EQ(saved[0]["printer_name"], "A");
    // Changed after the save. If the save had written printer "A" into the user's file, that value
    // would hide the new default and the checks below would still see "A".
    machine_defaults("B");
    const config::AgentConfig moved = config::load_config();
    EXPECT_EQ(moved["printer_name"], "B");
    EXPECT_EQ(config::get_ws_url(moved), "ws://B/ws/printer");
    EXPECT_EQ(moved["receipt_model"], "thermal_classic");
}

// A calibration (the diagnosis window, --calibrate) saves the printer profile while the settings
// window may be open: its save keeps that profile and the keys it does not know.
TEST_F(ConfigWindowTest, ASaveKeepsWhatOthersSavedMeanwhileInKeysItDoesNotEdit) {
    config::save_config(settings());
    ConfigWindow* w = open(config::load_config());
    // Plays the part of the other writer: it loads its own copy, adds two keys and saves while the
    // window still holds the map from before.
    config::AgentConfig elsewhere = config::load_config();
    elsewhere["printer_profile"] = "ESC/POS 58 mm, PC850, QR como imagem";
    elsewhere["chave_nova"] = 7;
    config::save_config(elsewhere);

    w->receipt_combo()->setCurrentIndex(1);
    w->_save();
    ASSERT_EQ(saved.size(), 1u);
    // Both sides survive: the two keys written elsewhere and the layout changed in the window. Had
    // the window written its own old map, the first two would be gone. value() with a default
    // turns a missing key into a failed comparison instead of an exception.
    const config::AgentConfig file = config::load_config();
    EXPECT_EQ(file.value("printer_profile", ""), "ESC/POS 58 mm, PC850, QR como imagem");
    EXPECT_EQ(file.value("chave_nova", 0), 7);
    EXPECT_EQ(file.value("receipt_model", ""), "thermal_classic");
    // The callback's map carries the profile too, so the agent does not go on with settings older
    // than the file.
    EXPECT_EQ(saved[0].value("printer_profile", ""), "ESC/POS 58 mm, PC850, QR como imagem");
}

TEST_F(ConfigWindowTest, AFailedSaveKeepsEverythingAndTellsTheUser) {
    // Opened while APPDATA is still valid, so the failure comes from the save and not from
    // loading.
    ConfigWindow* w = open(settings());
    const config::AgentConfig before = w->settings();
    test::write_file(tmp / "plain-file", "x");
    // APPDATA now names a plain file, so no directory can be made or opened below it and the
    // system answers "Not a directory". This local ends before the fixture's own APPDATA override
    // does, so the two are undone in the right order.
    test::ScopedEnv broken("APPDATA", (tmp / "plain-file").c_str());
    test::LogCapture logs;
    w->url_entry()->setText(QStringLiteral("ws://novo/ws"));
    w->_save();
    EXPECT_TRUE(saved.empty()) << "the callback ran";
    // A failed save changes neither the window's settings nor the typed text, so the user can
    // correct the cause and press the button again.
    EXPECT_EQ(w->settings(), before);
    EXPECT_EQ(w->url_entry()->text(), QStringLiteral("ws://novo/ws"));
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].kind, BoxKind::error);
    EXPECT_EQ(boxes[0].title, "Configurações");
    EXPECT_NE(boxes[0].text.find("Não foi possível salvar as configurações: "), std::string::npos);
    EXPECT_NE(boxes[0].text.find("Not a directory"), std::string::npos) << boxes[0].text;
    // The same message goes to the log, once. The part after the colon is left open, because it is
    // the system's wording.
    EXPECT_EQ(logs.count("ERROR config_window: Não foi possível salvar as configurações: "), 1u)
        << logs.joined();
}

// One row: what the test-print callback does, and the box that follows.
struct TestPrintCase {
    std::string name;
    std::function<std::optional<base::Outcome>(const std::string&)> run;  // null: no callback
    // Empty means that no box may appear.
    std::vector<Box> boxes;
};

void PrintTo(const TestPrintCase& row, std::ostream* out) {
    *out << row.name;
}

class TestPrint : public ConfigWindowTest, public ::testing::WithParamInterface<TestPrintCase> {};

TEST_P(TestPrint, ShowsTheResultAndRestoresTheButton) {
    // Written on the thread that runs the callback and read on this one, hence atomic.
    std::atomic<std::thread::id> ran_on{};
    ConfigWindow::TestPrintCallback run;
    // An empty function must stay empty. Wrapping it would give the window a callback that looks
    // set, and the row for the system's own test print would not reach it.
    if (GetParam().run) {
        run = [&ran_on, inner = GetParam().run](const std::string& p) {
            ran_on = std::this_thread::get_id();
            return inner(p);
        };
    }
    ConfigWindow* w = open(settings(), run);
    // The blanks are trimmed before the name is passed on: the rows expect "Recibo" in the
    // message.
    w->printer_combo()->setEditText(QStringLiteral("  Recibo "));
    w->_test_print();
    // Still true straight after the call, even when the callback returns at once: the end of a
    // test is handled later on the GUI thread, not inside _test_print().
    EXPECT_TRUE(w->testing_print());
    ASSERT_TRUE(wait_until([&] { return !w->testing_print(); }));
    // By the time testing_print() is false the box has already been shown, so no further wait is
    // needed here.
    EXPECT_EQ(boxes, GetParam().boxes);
    EXPECT_EQ(w->test_print_button()->text_value(), QStringLiteral("Testar Impressão"));
    EXPECT_TRUE(w->test_print_button()->enabled());
    if (GetParam().run) {
        EXPECT_NE(ran_on.load(), std::this_thread::get_id()) << "ran on the GUI thread";
    }
}

// Success gives an info box and failure an error box, both with the outcome's text unchanged. An
// empty result shows no box but still restores the button. In the last row the empty function
// makes the window use the test_print of system(), which answers "pipeline Recibo".
INSTANTIATE_TEST_SUITE_P(
    ConfigWindow, TestPrint,
    ::testing::Values(
        TestPrintCase{
            "Ok",
            [](const std::string& p) { return base::Outcome::success("impresso em " + p); },
            {{BoxKind::info, "Impressão", "impresso em Recibo"}}},
        TestPrintCase{
            "Failed",
            [](const std::string&) { return base::Outcome::failure("Impressora offline\nx"); },
            {{BoxKind::error, "Impressão", "Impressora offline\nx"}}},
        TestPrintCase{"ReturnsNothing",
                      [](const std::string&) { return std::optional<base::Outcome>(); },
                      {}},
        TestPrintCase{"Throws",
                      [](const std::string&) -> std::optional<base::Outcome> {
                          // An exception that leaves a thread's function ends the whole program,
                          // so it has to be caught on the worker thread and carried over as an
                          // error box with "Erro: " before its text.
                          throw std::runtime_error("spooler sumiu");
                      },
                      {{BoxKind::error, "Impressão", "Erro: spooler sumiu"}}},
        TestPrintCase{
            "NoCallbackUsesThePipeline", {}, {{BoxKind::info, "Impressão", "pipeline Recibo"}}}),
    [](const auto& row) { return row.param.name; });

TEST_F(ConfigWindowTest, BlankPrinterWarnsAndStartsNothing) {
    std::atomic<int> calls{0};
    ConfigWindow* w = open(settings(), [&](const std::string&) {
        ++calls;
        return std::optional<base::Outcome>();
    });
    // Only blanks: after trimming nothing is left, so this counts as no printer chosen although
    // the field is not empty.
    w->printer_combo()->setEditText(QStringLiteral("   "));
    w->_test_print();
    EXPECT_FALSE(w->testing_print());
    EXPECT_EQ(boxes,
              (std::vector<Box>{{BoxKind::warning, "Impressão", "Selecione uma impressora."}}));
    // The condition is never true, so this simply lets 100 ms pass. A print started by mistake
    // would run on another thread, and a check made at once could miss it.
    wait_until([] { return false; }, 100ms);
    EXPECT_EQ(calls.load(), 0);
}

TEST_F(ConfigWindowTest, ASecondClickDuringATestDoesNothingAndTheWindowStaysUsable) {
    std::promise<void> release;
    // Shared, because std::function needs a callable that can be copied and a plain future cannot
    // be. The callback blocks on it, which holds the test print at a known point until the promise
    // is set.
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> calls{0};
    ConfigWindow* w = open(settings(), [&, released](const std::string&) {
        ++calls;
        released.wait();
        return std::optional<base::Outcome>(base::Outcome::success("ok"));
    });
    w->_test_print();
    // Waits until the callback has been entered, so the checks below really run during a test
    // print.
    ASSERT_TRUE(wait_until([&] { return calls.load() == 1; }));
    EXPECT_EQ(w->test_print_button()->text_value(), QStringLiteral("Testando..."));
    EXPECT_FALSE(w->test_print_button()->enabled());
    EXPECT_EQ(w->test_print_button()->cursor().shape(), Qt::ArrowCursor);
    // Should this start a second print, the count would reach 2 and a second box would follow;
    // both are checked after the release.
    w->_test_print();
    w->update_status("connected");  // the GUI thread is free meanwhile
    EXPECT_EQ(w->status_label()->text(), QStringLiteral("Conectado"));
    // Without this the callback would keep waiting and testing_print() would not turn false.
    release.set_value();
    ASSERT_TRUE(wait_until([&] { return !w->testing_print(); }));
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(boxes.size(), 1u);
}

TEST_F(ConfigWindowTest, AWindowClosedDuringATestIsHarmless) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> done{false};
    // The future is captured by copy, so the blocked callback depends on no local of the window's
    // owner after the close.
    ConfigWindow* w = open(settings(), [&, released](const std::string&) {
        released.wait();
        return std::optional<base::Outcome>(base::Outcome::success("ok"));
    });
    w->_test_print();
    w->window()->close();
    // Destroys the window for real while its print is still blocked. Stopping at close() would
    // leave the object alive and test much less.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(ConfigWindow::instance(), nullptr);
    // Lets the print finish from another thread. The join makes sure that the promise has been set
    // before the test goes on.
    std::thread([&] {
        release.set_value();
        done = true;
    }).join();
    // Gives the late result time to reach the GUI thread. With its window gone it must be dropped,
    // so no box appears.
    wait_until([] { return false; }, 200ms);
    EXPECT_TRUE(done);
    EXPECT_TRUE(boxes.empty());
    // A new window has its own idle test print.
    EXPECT_FALSE(open(settings())->testing_print());
}

TEST_F(ConfigWindowTest, TestConnectionCallsBackOrSaysItIsNotSetUp) {
    int calls = 0;
    // A plain int is enough: the count is read straight after _test_connection(), so the callback
    // has run within that call.
    ConfigWindow* w = open(settings(), {}, [&] { ++calls; });
    w->url_entry()->setText(QStringLiteral("ws://nao-salvo"));
    w->_test_connection();
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(saved.empty()) << "unsaved edits play no part";
    // The first window must be gone, or open() would return it with its callback still set and the
    // second message would not appear.
    w->_close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    open(settings())->_test_connection();
    EXPECT_EQ(boxes, (std::vector<Box>{
                         {BoxKind::info, "Testar Conexão",
                          "Tentando conectar ao servidor.\nO status acima será atualizado em "
                          "instantes."},
                         {BoxKind::info, "Conexão", "Função não configurada."}}));
}

TEST_F(ConfigWindowTest, ExibirLogsOpensTheLogsWindowAsItsChild) {
    ConfigWindow* w = open(settings());
    w->_open_logs();
    EXPECT_EQ(logs_parents, (std::vector<QWidget*>{w->window()}));
}

TEST_F(ConfigWindowTest, ByDefaultExibirLogsOpensTheProgramsLogsWindowAsItsChild) {
    ConfigWindowSystem s = system();
    // With no hook given, the window falls back to the program's real logs window.
    s.open_logs = nullptr;
    ConfigWindow* w = ConfigWindow::show(settings(), {}, {}, {}, "connected", std::move(s));
    w->_open_logs();
    LogsWindow* logs = LogsWindow::instance();
    ASSERT_NE(logs, nullptr);
    EXPECT_EQ(logs->parentWidget(), w->window());
    EXPECT_EQ(logs->windowTitle(), QStringLiteral("Logs · Agente de Impressão"));
    // Deleted directly instead of closed, so that Qt's parent ownership destroys the logs window
    // at this line and its instance can be checked at once.
    delete w->window();  // takes its child along
    EXPECT_EQ(LogsWindow::instance(), nullptr);
}

TEST_F(ConfigWindowTest, StatusCardShowsEachStatus) {
    ConfigWindow* w = open(settings());
    // The last row is a status without a translation: it is shown as it came, in a neutral colour,
    // so progress texts need no entry of their own.
    const struct {
        std::string status;
        QString label;
        QString color;
    } rows[] = {
        {"connected", "Conectado", "#16a34a"},
        {"disconnected", "Desconectado", "#dc2626"},
        {"connecting", "Conectando...", "#d97706"},
        {"reconectando em 5 s", "reconectando em 5 s", "#94a3b8"},
    };
    for (const auto& row : rows) {
        w->update_status(row.status);
        EXPECT_EQ(w->status_label()->text(), row.label) << row.status;
        EXPECT_EQ(w->status_color().name(), row.color) << row.status;
        // status_color() is what the window reports, the palette is what the label paints with.
        // Both are checked, so one cannot change without the other.
        EXPECT_EQ(w->status_label()->palette().color(QPalette::WindowText).name(), row.color)
            << row.status;
    }
}

TEST_F(ConfigWindowTest, WheelScrollsThePageByWholeUnitsAndLeavesDropDownsAlone) {
    ConfigWindow* w = open(settings());
    // Low enough that the page overflows; otherwise the scroll bar has no range and the wheel
    // would have nothing to move.
    w->window()->resize(490, 420);
    QScrollBar* bar = w->scroll_area()->verticalScrollBar();
    // The test starts two steps down and moves up to two steps either way, from 0 to 4 steps. A
    // shorter range would clamp the value and hide a wrong step count.
    ASSERT_TRUE(wait_until([&] { return bar->maximum() > 4 * bar->singleStep(); }))
        << bar->maximum();
    const int middle = 2 * bar->singleStep();
    const int receipt_index = w->receipt_combo()->currentIndex();
    // A unit is 120, with the rest cut off towards zero and the sign turned round, since a
    // positive delta scrolls up. So 250 gives -2, while 60 and -119 give 0 and leave the page
    // still.
    const struct {
        int delta;
        int units;
    } rows[] = {{120, -1}, {-120, 1}, {-240, 2}, {60, 0}, {-119, 0}, {250, -2}};
    for (const auto& row : rows) {
        bar->setValue(middle);
        const QPointF at(5, 5);
        // Sent to the drop-down list itself, which by Qt's default would change its selection. The
        // page has to move instead, and the index is compared at the end.
        QWheelEvent event(at, w->receipt_combo()->mapToGlobal(at), QPoint(), QPoint(0, row.delta),
                          Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(w->receipt_combo(), &event);
        EXPECT_EQ(bar->value(), middle + row.units * bar->singleStep()) << row.delta;
        EXPECT_EQ(ConfigWindow::_wheel_units(row.delta), row.units) << row.delta;
    }
    EXPECT_EQ(w->receipt_combo()->currentIndex(), receipt_index);
}

// A printer list that blocks until released (or, should the window wait for it, for 3 s).
struct BlockingList {
    // Kept apart from BlockingList and shared with the function, because the thread running it may
    // still use the mutex after the test's object has gone.
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool released = false;
        int calls = 0;
        int returned = 0;
    };
    std::shared_ptr<State> state = std::make_shared<State>();

    std::function<std::vector<std::string>()> function() const {
        return [s = state] {
            std::unique_lock lock(s->mutex);
            // Counted before the wait, while `returned` is counted after it. One call and no
            // return therefore means that the reading thread is inside the block.
            ++s->calls;
            // The wait gives up the mutex, so calls(), returned() and release() can lock it
            // meanwhile. The condition is checked again on waking, which covers spurious wake-ups
            // and a release that came first.
            s->changed.wait_for(lock, 3s, [&] { return s->released; });
            ++s->returned;
            return std::vector<std::string>{"A", "B"};
        };
    }
    int calls() const {
        std::lock_guard lock(state->mutex);
        return state->calls;
    }
    int returned() const {
        std::lock_guard lock(state->mutex);
        return state->returned;
    }
    void release() const {
        // The flag changes under the lock; otherwise the waiting thread could check it, miss the
        // change and then sleep through the notification.
        std::lock_guard lock(state->mutex);
        state->released = true;
        state->changed.notify_all();
    }
};

// A key pressed and released on the widget with the keyboard focus.
void key(int k, Qt::KeyboardModifiers modifiers = Qt::NoModifier, const QString& text = {}) {
    // Looked up once: the press may move the focus (Tab) or close the window (Escape), and the
    // release still belongs to the widget that was pressed. A window must be active, or no widget
    // has the focus and the ASSERT fails.
    QWidget* target = QApplication::focusWidget();
    ASSERT_NE(target, nullptr);
    QKeyEvent press(QEvent::KeyPress, k, modifiers, text);
    QApplication::sendEvent(target, &press);
    QKeyEvent release(QEvent::KeyRelease, k, modifiers, text);
    QApplication::sendEvent(target, &release);
}

// Sends one key event per character. A line edit inserts the event's text, so the key code does
// not matter and no key map is needed.
void type(const QString& text) {
    for (const QChar c : text) {
        key(Qt::Key_unknown, Qt::NoModifier, QString(c));
    }
}

TEST_F(ConfigWindowTest, APrinterListThatBlocksLeavesTheWindowShownAndAnswering) {
    BlockingList list;
    ConfigWindowSystem s = system();
    s.list_printers = list.function();
    config::AgentConfig map = settings();
    map["printer_name"] = "";
    // Calls show() directly, because open() waits for the list to finish and would sit out the
    // block.
    ConfigWindow* w = ConfigWindow::show(map, {}, {}, {}, "connected", std::move(s));
    ASSERT_TRUE(wait_until([&] { return list.calls() == 1; }));

    // While the list blocks: the window is up and takes typing and clicks.
    EXPECT_EQ(list.returned(), 0) << "the window waited for the printer list";
    EXPECT_TRUE(w->window()->isVisible());
    EXPECT_TRUE(w->loading_printers());
    QApplication::setActiveWindow(w->window());
    w->printer_combo()->setFocus(Qt::MouseFocusReason);
    // Typed through key events and not set by code, to show that the GUI thread handles input
    // while the list is being read.
    type(QStringLiteral("Minha"));
    EXPECT_EQ(w->printer_combo()->currentText(), QStringLiteral("Minha"));
    w->show_token()->click();
    EXPECT_EQ(w->token_entry()->echoMode(), QLineEdit::Normal);
    // A second refresh while the first runs starts no other read.
    w->_refresh_printers();
    EXPECT_EQ(list.calls(), 1);
    EXPECT_EQ(list.returned(), 0);

    // Only now does the list arrive, with "A" and "B". It must fill the drop-down without
    // replacing the name typed before it came.
    list.release();
    ASSERT_TRUE(wait_until([&] { return !w->loading_printers(); }));
    EXPECT_EQ(list.calls(), 1);
    ASSERT_EQ(w->printer_combo()->count(), 2);
    EXPECT_EQ(w->printer_combo()->currentText(), QStringLiteral("Minha")) << "typed name kept";
}

TEST_F(ConfigWindowTest, AWindowClosedWhileThePrinterListLoadsIsHarmless) {
    BlockingList list;
    ConfigWindowSystem s = system();
    s.list_printers = list.function();
    ConfigWindow* w = ConfigWindow::show(settings(), {}, {}, {}, "connected", std::move(s));
    ASSERT_TRUE(wait_until([&] { return list.calls() == 1; }));
    w->_close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // The order matters: the reading thread is let go only after the window has been destroyed, so
    // its answer finds no window to go to.
    list.release();
    ASSERT_TRUE(wait_until([&] { return list.returned() == 1; }));
    // The list's answer reaches the GUI thread after the window has gone.
    wait_until([] { return false; }, 100ms);
    // One name, against the two of the blocked list. A count of 1 in the new window shows that the
    // old answer did not end up there, and the saved "Recibo" stays although it is not listed.
    printers = {"C"};
    ConfigWindow* fresh = open(settings());
    EXPECT_EQ(fresh->printer_combo()->currentText(), QStringLiteral("Recibo"));
    EXPECT_EQ(fresh->printer_combo()->count(), 1);
}

// The painted button with this caption.
CanvasButton* button(ConfigWindow* w, const QString& caption) {
    // CanvasButton has no meta-object of its own: findChildren<CanvasButton*> would also
    // return the check buttons.
    for (QAbstractButton* found : w->window()->findChildren<QAbstractButton*>()) {
        auto* b = dynamic_cast<CanvasButton*>(found);
        if (b != nullptr && b->text_value() == caption) {
            return b;
        }
    }
    // Marks the test as failed and goes on, since ASSERT cannot be used in a function that returns
    // a value.
    ADD_FAILURE() << "no button " << caption.toStdString();
    return nullptr;
}

// Every control of the window in reading order, header to footer.
std::vector<QWidget*> controls(ConfigWindow* w) {
    // The tests for Tab and for screen readers go through this list by index. A new control has to
    // be added at its place here and in the list of roles and names, or the later entries shift.
    return {w->env_combo(),
            w->url_entry(),
            w->token_entry(),
            w->show_token(),
            w->printer_combo(),
            button(w, QStringLiteral("↺  Atualizar lista")),
            w->receipt_combo(),
            w->auto_connect(),
            w->start_windows(),
            button(w, QStringLiteral("Exibir Logs")),
            button(w, QStringLiteral("Testar Conexão")),
            button(w, QStringLiteral("Testar Impressão")),
            button(w, QStringLiteral("Salvar"))};
}

// Describes a widget for failure messages. A null widget, such as no focus at all, gives "none",
// so that a message can be printed in that case too.
std::string name_of(QWidget* w) {
    QAccessibleInterface* iface = w ? QAccessible::queryAccessibleInterface(w) : nullptr;
    return iface ? w->metaObject()->className() + std::string(" ") +
                       iface->text(QAccessible::Name).toStdString()
                 : "none";
}

TEST_F(ConfigWindowTest, TabVisitsEveryControlInReadingOrderAndScrollsItIntoView) {
    ConfigWindow* w = open(settings());
    w->window()->resize(490, 420);  // the page scrolls
    QApplication::setActiveWindow(w->window());
    // Lets the activation and the new size take effect before the focus and the positions are
    // checked.
    wait_until([] { return false; }, 50ms);
    const std::vector<QWidget*> expected = controls(w);
    ASSERT_EQ(QApplication::focusWidget(), expected.front())
        << name_of(QApplication::focusWidget());

    const QWidget* viewport = w->scroll_area()->viewport();
    // The index wraps round: with 13 controls, the 13th Tab goes to index 13 % 13 = 0, so leaving
    // the last button must lead back to the first field.
    for (std::size_t i = 1; i <= expected.size(); ++i) {
        key(Qt::Key_Tab);
        QWidget* want = expected[i % expected.size()];
        // ASSERT, because after one wrong stop the focus is off by one and the remaining steps
        // would only repeat the same failure.
        ASSERT_EQ(QApplication::focusWidget(), want)
            << "Tab " << i << ": " << name_of(QApplication::focusWidget()) << " instead of "
            << name_of(want);
        // Controls outside the scrolling page have no place in the viewport and are not measured.
        // For the others, the whole rectangle must lie inside it, not just a corner.
        if (w->content()->isAncestorOf(want)) {
            const QRect on_viewport(want->mapTo(viewport, QPoint(0, 0)), want->size());
            EXPECT_TRUE(viewport->rect().contains(on_viewport)) << name_of(want) << " not in view";
        }
    }
    // Starts on the first control, where the loop above ended, so the first Shift+Tab must wrap to
    // the last one. Testing i before lowering it lets the unsigned counter stop after index 0
    // without wrapping below it.
    for (std::size_t i = expected.size(); i-- > 0;) {
        key(Qt::Key_Backtab, Qt::ShiftModifier);
        ASSERT_EQ(QApplication::focusWidget(), expected[i])
            << "Shift+Tab to " << name_of(expected[i]);
    }
}

TEST_F(ConfigWindowTest, KeysToggleChecksRunButtonsAndEscapeCloses) {
    int reconnects = 0;
    ConfigWindow* w = open(settings(), {}, [&] { ++reconnects; });
    QApplication::setActiveWindow(w->window());
    const auto focus = [](QWidget* target) { target->setFocus(Qt::TabFocusReason); };

    focus(w->show_token());
    key(Qt::Key_Space);
    EXPECT_EQ(w->token_entry()->echoMode(), QLineEdit::Normal);
    focus(w->auto_connect());
    key(Qt::Key_Space);
    EXPECT_FALSE(w->auto_connect()->isChecked());
    focus(button(w, QStringLiteral("Testar Conexão")));
    key(Qt::Key_Return);
    EXPECT_EQ(reconnects, 1);
    focus(button(w, QStringLiteral("Salvar")));
    key(Qt::Key_Space);
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0]["auto_connect"], false);
    // May be changed here because open() has already waited for the first list. The refresh by
    // keyboard must then replace an empty list with one entry.
    printers = {"Nova"};
    focus(button(w, QStringLiteral("↺  Atualizar lista")));
    key(Qt::Key_Enter);
    ASSERT_TRUE(wait_until([w] { return w->printer_combo()->count() == 1; }));

    focus(w->url_entry());
    key(Qt::Key_Escape);
    EXPECT_EQ(ConfigWindow::instance(), nullptr);
    // w is still valid: Escape only posts the deletion, which runs in the fixture's destructor.
    // Its instance is already gone, so the destructor does not close it a second time.
    EXPECT_FALSE(w->window()->isVisible());
}

TEST_F(ConfigWindowTest, ScreenReadersGetANameAndRoleForEachControlAndHearTheStatus) {
    ConfigWindow* w = open(settings(), {}, {}, "disconnected");
    w->token_entry()->setText(QStringLiteral("segredo-123"));
    // In the same order as controls(), since the loop pairs the two by index; the size check comes
    // first so that neither runs past its end.
    const std::vector<std::pair<QAccessible::Role, std::string>> expected{
        {QAccessible::ComboBox, "Ambiente"},
        {QAccessible::EditableText, "URL do servidor"},
        {QAccessible::EditableText, "Token de acesso"},
        {QAccessible::CheckBox, "Mostrar token"},
        {QAccessible::ComboBox, "Dispositivo"},
        {QAccessible::PushButton, "↺  Atualizar lista"},
        {QAccessible::ComboBox, "Modelo de layout"},
        {QAccessible::CheckBox, "Conectar automaticamente ao iniciar"},
        {QAccessible::CheckBox, "Iniciar com o Windows automaticamente"},
        {QAccessible::PushButton, "Exibir Logs"},
        {QAccessible::PushButton, "Testar Conexão"},
        {QAccessible::PushButton, "Testar Impressão"},
        {QAccessible::PushButton, "Salvar"},
    };
    const std::vector<QWidget*> widgets = controls(w);
    ASSERT_EQ(widgets.size(), expected.size());
    for (std::size_t i = 0; i < widgets.size(); ++i) {
        QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(widgets[i]);
        ASSERT_NE(iface, nullptr);
        EXPECT_EQ(iface->role(), expected[i].first) << expected[i].second;
        // Its name, or on Linux for a drop-down list (named by its text there) the label
        // it is labelled by.
        std::string name = iface->text(QAccessible::Name).toStdString();
        for (const auto& [label, relation] : iface->relations(QAccessible::Label)) {
            // The label is consulted only for a drop-down list whose own name does not match. A
            // field or button with a wrong name still fails, even if a label beside it has the
            // right one.
            if (name != expected[i].second && expected[i].first == QAccessible::ComboBox) {
                name = label->text(QAccessible::Name).toStdString();
            }
        }
        EXPECT_EQ(name, expected[i].second);
    }
    // Screen readers ask for the value separately from the name, so masking on the screen alone
    // would not keep the token from being read aloud.
    const QString token_value =
        QAccessible::queryAccessibleInterface(w->token_entry())->text(QAccessible::Value);
    EXPECT_FALSE(token_value.contains(QStringLiteral("segredo"))) << "the token stays masked";

    // The same interface is asked before and after the update, so the new status must come through
    // without fetching it again.
    QAccessibleInterface* status = QAccessible::queryAccessibleInterface(w->status_label());
    EXPECT_EQ(status->text(QAccessible::Name), QStringLiteral("Desconectado"));
    w->update_status("connecting");
    EXPECT_EQ(status->text(QAccessible::Name), QStringLiteral("Conectando..."));
    EXPECT_EQ(status->text(QAccessible::Description), QStringLiteral("status da conexão"));
}

// Also run with QT_SCALE_FACTOR=2 (see tests/CMakeLists.txt).
TEST_F(ConfigWindowTest, ImagesFollowTheScreensPixelRatio) {
    ConfigWindow* w = ConfigWindow::show(settings(), {}, {}, {}, "connected", system(assets()));
    const qreal dpr = w->window()->devicePixelRatioF();
    const QPixmap& logo = w->logo_pixmap();
    EXPECT_EQ(logo.devicePixelRatio(), dpr);
    // At a ratio of 2 the pixmap has 72 rows of device pixels and still counts as 36 high in the
    // layout; at 1 both are 36.
    EXPECT_EQ(logo.height(), qRound(36 * dpr)) << "device pixels";
    EXPECT_EQ(logo.deviceIndependentSize().height(), 36) << "the logical height stays";
    const QList<QSize> sizes = w->window()->windowIcon().availableSizes();
    EXPECT_TRUE(sizes.contains(QSize(32, 32)));
    // At a ratio of 2 the icon needs both 32 and 64 pixels; at 1 the two checks ask for the same
    // size.
    EXPECT_TRUE(sizes.contains(QSize(qRound(32 * dpr), qRound(32 * dpr))));
}

TEST(ConfigWindowHeight, FollowsTheScreen) {
    // The first number is the wanted height, the second that of the screen. 600 fits on 800 and is
    // kept, 900 is cut to 720, and 300 is raised to 420 even on a tall screen. On a screen of 480
    // the result is also 420, so the page scrolls there.
    EXPECT_EQ(ConfigWindow::_window_height(700, 480), 420);
    EXPECT_EQ(ConfigWindow::_window_height(600, 800), 600);
    EXPECT_EQ(ConfigWindow::_window_height(900, 800), 720);
    EXPECT_EQ(ConfigWindow::_window_height(300, 1080), 420);
}

TEST(ConfigWindowLabels, LookUpKeysWithFallbacks) {
    EXPECT_EQ(ConfigWindow::_label_to_key("Homologação"), "homologacao");
    EXPECT_EQ(ConfigWindow::_label_to_key("Produção Brasil"), "producao_br");
    // An empty label still yields a valid key, so a save cannot store an environment that has no
    // entry in the table. The layout lookup below falls back in the same way, to "default".
    EXPECT_EQ(ConfigWindow::_label_to_key(""), "producao_br");
    EXPECT_EQ(ConfigWindow::_receipt_key_from_label("Modelo destaque"), "thermal_classic");
    EXPECT_EQ(ConfigWindow::_receipt_key_from_label("?"), "default");
}

}  // namespace
}  // namespace agent::ui
