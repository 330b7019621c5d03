// The settings window on Qt's offscreen platform: loading, saving, the test print on its own
// thread, the status card, the wheel and the window's size. Message boxes are answered here.
#include "ui/config_window.h"

#include "config/config.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "ui/logs_window.h"
#include "ui/message_box.h"
#include "ui/widgets.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QWheelEvent>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

namespace agent::ui {
namespace {

using namespace std::chrono_literals;

struct Box {
    BoxKind kind;
    std::string title;
    std::string text;
    bool operator==(const Box&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Box& box) {
    return out << static_cast<int>(box.kind) << " " << box.title << " | " << box.text;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

std::filesystem::path assets() {
    return std::filesystem::path(TEST_DATA_DIR) / ".." / "assets";
}

class ConfigWindowTest : public ::testing::Test {
protected:
    test::TempDir tmp;
    test::ScopedEnv appdata{"APPDATA", tmp.path().c_str()};
    std::vector<Box> boxes;
    std::vector<std::string> printers;
    std::vector<config::AgentConfig> saved;
    std::vector<QWidget*> logs_parents;

    ConfigWindowTest() {
        set_box_answerer([this](BoxKind kind, const QString& title, const QString& text) {
            boxes.push_back({kind, title.toStdString(), text.toStdString()});
            return true;
        });
    }
    ~ConfigWindowTest() override {
        if (ConfigWindow* w = ConfigWindow::instance()) {
            w->_close();
        }
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        set_box_answerer(nullptr);
    }

    static config::AgentConfig settings() {
        config::AgentConfig map = config::DEFAULT_CONFIG();
        map["environment"] = "custom";
        map["server_url"] = "ws://127.0.0.1:9/ws";
        map["printer_name"] = "Recibo";
        return map;
    }

    ConfigWindowSystem system(std::filesystem::path images = {}) {
        ConfigWindowSystem s;
        s.list_printers = [this] { return printers; };
        s.test_print = [](const std::string& p) { return base::Outcome::success("pipeline " + p); };
        s.open_logs = [this](QWidget* parent) { logs_parents.push_back(parent); };
        s.image_dir = images.empty() ? tmp.path() : images;
        return s;
    }

    ConfigWindow* open(const config::AgentConfig& map,
                       ConfigWindow::TestPrintCallback test_print = {},
                       ConfigWindow::TestConnectionCallback test_connection = {},
                       const std::string& status = "disconnected") {
        return ConfigWindow::show(
            map, [this](const config::AgentConfig& c) { saved.push_back(c); },
            std::move(test_print), std::move(test_connection), status, system());
    }

    static void choose_environment(ConfigWindow* w, const QString& label) {
        const int index = w->env_combo()->findText(label);
        ASSERT_GE(index, 0) << label.toStdString();
        w->env_combo()->setCurrentIndex(index);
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
    EXPECT_EQ(window->height(),
              ConfigWindow::_window_height(window->sizeHint().height() -
                                               w->scroll_area()->sizeHint().height() +
                                               w->content()->sizeHint().height(),
                                           area.height()));
    EXPECT_EQ(window->x(), area.x() + (area.width() - 490) / 2);
    EXPECT_EQ(window->y(), area.y() + (area.height() - window->height()) / 2);
    EXPECT_EQ(w->status_label()->text(), QStringLiteral("Conectado"));
    EXPECT_EQ(w->scroll_area()->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);

    w->url_entry()->setText(QStringLiteral("ws://editado"));
    ConfigWindow* again = open(config::DEFAULT_CONFIG(), {}, {}, "connecting");
    EXPECT_EQ(again, w);
    EXPECT_EQ(w->url_entry()->text(), QStringLiteral("ws://editado"));
    EXPECT_EQ(w->status_label()->text(), QStringLiteral("Conectado"));
    int windows = 0;
    for (QWidget* top : QApplication::topLevelWidgets()) {
        windows += top->windowTitle() == window->windowTitle() && top->isVisible() ? 1 : 0;
    }
    EXPECT_EQ(windows, 1);

    // Closed: forgotten, and the next show builds a new window.
    window->close();
    EXPECT_EQ(ConfigWindow::instance(), nullptr);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ConfigWindow* fresh = open(settings());
    EXPECT_EQ(fresh->url_entry()->text(), QStringLiteral("ws://127.0.0.1:9/ws"));
}

TEST_F(ConfigWindowTest, MissingImagesLeaveNoLogoAndABadLogoIsSkipped) {
    test::write_file(tmp / "logo.png", "not a png");
    ConfigWindow* w = open(settings());
    EXPECT_FALSE(w->has_logo());
    EXPECT_FALSE(w->has_icon());
}

// One row: settings laid over a default map, the printers listed, what the window shows and
// what "Salvar" stores.
struct LoadSaveCase {
    std::string name;
    nlohmann::ordered_json overrides;
    std::vector<std::string> printers;
    std::function<void(ConfigWindow*)> edit;
    QString env;
    bool url_enabled;
    QString url;
    QString printer;
    QString receipt;
    nlohmann::ordered_json stored;  // members the saved map must hold
};

void PrintTo(const LoadSaveCase& row, std::ostream* out) {
    *out << row.name;
}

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

    ASSERT_EQ(saved.size(), 1u);
    const config::AgentConfig on_disk = config::load_config();
    for (const auto& [key, value] : c.stored.items()) {
        EXPECT_EQ(saved[0].at(key), value) << key;
        EXPECT_EQ(on_disk.at(key), value) << key;
    }
    EXPECT_EQ(w->settings(), saved[0]);
    EXPECT_EQ(saved[0].find("auth_token"), saved[0].end()) << "no clear token in the map";
    EXPECT_EQ(boxes, (std::vector<Box>{{BoxKind::info, "Configurações salvas",
                                        "As configurações foram salvas com sucesso!"}}));
}

const auto set_token = [](std::string token) {
    return [token](ConfigWindow* w) { w->token_entry()->setText(QString::fromStdString(token)); };
};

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
                                   {{"environment", "producao_br"},
                                    {"server_url", "wss://app.quorvel.com.br/ws/printer"}}},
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
    EXPECT_EQ(w->token_entry()->displayText(), QStringLiteral("***********"));
    w->show_token()->setChecked(true);
    EXPECT_EQ(w->token_entry()->displayText(), QStringLiteral("segredo-123"));
    w->show_token()->setChecked(false);
    EXPECT_EQ(w->token_entry()->displayText(), QStringLiteral("***********"));

    w->token_entry()->setText(" novo-token ");
    w->_save();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(config::get_auth_token(saved[0]), "novo-token");
    const std::string file = test::read_file(config::get_config_path());
    EXPECT_EQ(file.find("novo-token"), std::string::npos) << file;
}

TEST_F(ConfigWindowTest, CustomUrlIsEditableAndATableEnvironmentPutsItsUrlBack) {
    config::AgentConfig map = settings();
    map["environment"] = "localhost";
    map["server_url"] = "ws://meu-servidor/ws";
    ConfigWindow* w = open(map);
    EXPECT_FALSE(w->url_entry()->isEnabled());
    EXPECT_EQ(w->url_entry()->text(), QStringLiteral("ws://localhost:8000/ws/printer"));

    choose_environment(w, QStringLiteral("Personalizado"));
    EXPECT_TRUE(w->url_entry()->isEnabled());
    EXPECT_EQ(w->url_entry()->text(), QStringLiteral("ws://localhost:8000/ws/printer"));
    w->url_entry()->setText(QStringLiteral("ws://outro/ws"));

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
    map["printer_name"] = "";
    ConfigWindow* w = open(map);
    EXPECT_EQ(w->printer_combo()->currentText(), QStringLiteral("A"));
    EXPECT_TRUE(w->printer_combo()->isEditable());
    w->printer_combo()->setEditText(QStringLiteral("Minha"));
    printers = {"B", "C"};
    w->_refresh_printers();
    ASSERT_EQ(w->printer_combo()->count(), 2);
    EXPECT_EQ(w->printer_combo()->itemText(1), QStringLiteral("C"));
    EXPECT_EQ(w->printer_combo()->currentText(), QStringLiteral("Minha"));
    printers = {};  // the spooler failed: an empty list
    w->_refresh_printers();
    EXPECT_EQ(w->printer_combo()->count(), 0);
    EXPECT_EQ(w->printer_combo()->currentText(), QStringLiteral("Minha"));
}

TEST_F(ConfigWindowTest, AFailedSaveKeepsEverythingAndTellsTheUser) {
    ConfigWindow* w = open(settings());
    const config::AgentConfig before = w->settings();
    test::write_file(tmp / "plain-file", "x");
    test::ScopedEnv broken("APPDATA", (tmp / "plain-file").c_str());
    test::LogCapture logs;
    w->url_entry()->setText(QStringLiteral("ws://novo/ws"));
    w->_save();
    EXPECT_TRUE(saved.empty()) << "the callback ran";
    EXPECT_EQ(w->settings(), before);
    EXPECT_EQ(w->url_entry()->text(), QStringLiteral("ws://novo/ws"));
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].kind, BoxKind::error);
    EXPECT_EQ(boxes[0].title, "Configurações");
    EXPECT_NE(boxes[0].text.find("Não foi possível salvar as configurações: "), std::string::npos);
    EXPECT_NE(boxes[0].text.find("Not a directory"), std::string::npos) << boxes[0].text;
    EXPECT_EQ(logs.count("ERROR config_window: Não foi possível salvar as configurações: "), 1u)
        << logs.joined();
}

// One row: what the test-print callback does, and the box that follows.
struct TestPrintCase {
    std::string name;
    std::function<std::optional<base::Outcome>(const std::string&)> run;  // null: no callback
    std::vector<Box> boxes;
};

void PrintTo(const TestPrintCase& row, std::ostream* out) {
    *out << row.name;
}

class TestPrint : public ConfigWindowTest, public ::testing::WithParamInterface<TestPrintCase> {};

TEST_P(TestPrint, ShowsTheResultAndRestoresTheButton) {
    std::atomic<std::thread::id> ran_on{};
    ConfigWindow::TestPrintCallback run;
    if (GetParam().run) {
        run = [&ran_on, inner = GetParam().run](const std::string& p) {
            ran_on = std::this_thread::get_id();
            return inner(p);
        };
    }
    ConfigWindow* w = open(settings(), run);
    w->printer_combo()->setEditText(QStringLiteral("  Recibo "));
    w->_test_print();
    EXPECT_TRUE(w->testing_print());
    ASSERT_TRUE(wait_until([&] { return !w->testing_print(); }));
    EXPECT_EQ(boxes, GetParam().boxes);
    EXPECT_EQ(w->test_print_button()->text_value(), QStringLiteral("Testar Impressão"));
    EXPECT_TRUE(w->test_print_button()->enabled());
    if (GetParam().run) {
        EXPECT_NE(ran_on.load(), std::this_thread::get_id()) << "ran on the GUI thread";
    }
}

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
    w->printer_combo()->setEditText(QStringLiteral("   "));
    w->_test_print();
    EXPECT_FALSE(w->testing_print());
    EXPECT_EQ(boxes,
              (std::vector<Box>{{BoxKind::warning, "Impressão", "Selecione uma impressora."}}));
    wait_until([] { return false; }, 100ms);
    EXPECT_EQ(calls.load(), 0);
}

TEST_F(ConfigWindowTest, ASecondClickDuringATestDoesNothingAndTheWindowStaysUsable) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> calls{0};
    ConfigWindow* w = open(settings(), [&, released](const std::string&) {
        ++calls;
        released.wait();
        return std::optional<base::Outcome>(base::Outcome::success("ok"));
    });
    w->_test_print();
    ASSERT_TRUE(wait_until([&] { return calls.load() == 1; }));
    EXPECT_EQ(w->test_print_button()->text_value(), QStringLiteral("Testando..."));
    EXPECT_FALSE(w->test_print_button()->enabled());
    EXPECT_EQ(w->test_print_button()->cursor().shape(), Qt::ArrowCursor);
    w->_test_print();
    w->update_status("connected");  // the GUI thread is free meanwhile
    EXPECT_EQ(w->status_label()->text(), QStringLiteral("Conectado"));
    release.set_value();
    ASSERT_TRUE(wait_until([&] { return !w->testing_print(); }));
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(boxes.size(), 1u);
}

TEST_F(ConfigWindowTest, AWindowClosedDuringATestIsHarmless) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> done{false};
    ConfigWindow* w = open(settings(), [&, released](const std::string&) {
        released.wait();
        return std::optional<base::Outcome>(base::Outcome::success("ok"));
    });
    w->_test_print();
    w->window()->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(ConfigWindow::instance(), nullptr);
    std::thread([&] {
        release.set_value();
        done = true;
    }).join();
    wait_until([] { return false; }, 200ms);
    EXPECT_TRUE(done);
    EXPECT_TRUE(boxes.empty());
    // A new window has its own idle test print.
    EXPECT_FALSE(open(settings())->testing_print());
}

TEST_F(ConfigWindowTest, TestConnectionCallsBackOrSaysItIsNotSetUp) {
    int calls = 0;
    ConfigWindow* w = open(settings(), {}, [&] { ++calls; });
    w->url_entry()->setText(QStringLiteral("ws://nao-salvo"));
    w->_test_connection();
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(saved.empty()) << "unsaved edits play no part";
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
    s.open_logs = nullptr;
    ConfigWindow* w = ConfigWindow::show(settings(), {}, {}, {}, "connected", std::move(s));
    w->_open_logs();
    LogsWindow* logs = LogsWindow::instance();
    ASSERT_NE(logs, nullptr);
    EXPECT_EQ(logs->parentWidget(), w->window());
    EXPECT_EQ(logs->windowTitle(), QStringLiteral("Logs · Agente de Impressão"));
    delete w->window();  // takes its child along
    EXPECT_EQ(LogsWindow::instance(), nullptr);
}

TEST_F(ConfigWindowTest, StatusCardShowsEachStatus) {
    ConfigWindow* w = open(settings());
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
        EXPECT_EQ(w->status_label()->palette().color(QPalette::WindowText).name(), row.color)
            << row.status;
    }
}

TEST_F(ConfigWindowTest, WheelScrollsThePageByWholeUnitsAndLeavesDropDownsAlone) {
    ConfigWindow* w = open(settings());
    w->window()->resize(490, 420);
    QScrollBar* bar = w->scroll_area()->verticalScrollBar();
    ASSERT_TRUE(wait_until([&] { return bar->maximum() > 4 * bar->singleStep(); }))
        << bar->maximum();
    const int middle = 2 * bar->singleStep();
    const int receipt_index = w->receipt_combo()->currentIndex();
    const struct {
        int delta;
        int units;
    } rows[] = {{120, -1}, {-120, 1}, {-240, 2}, {60, 0}, {-119, 0}, {250, -2}};
    for (const auto& row : rows) {
        bar->setValue(middle);
        const QPointF at(5, 5);
        QWheelEvent event(at, w->receipt_combo()->mapToGlobal(at), QPoint(), QPoint(0, row.delta),
                          Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(w->receipt_combo(), &event);
        EXPECT_EQ(bar->value(), middle + row.units * bar->singleStep()) << row.delta;
        EXPECT_EQ(ConfigWindow::_wheel_units(row.delta), row.units) << row.delta;
    }
    EXPECT_EQ(w->receipt_combo()->currentIndex(), receipt_index);
}

TEST(ConfigWindowHeight, FollowsTheScreen) {
    EXPECT_EQ(ConfigWindow::_window_height(700, 480), 420);
    EXPECT_EQ(ConfigWindow::_window_height(600, 800), 600);
    EXPECT_EQ(ConfigWindow::_window_height(900, 800), 720);
    EXPECT_EQ(ConfigWindow::_window_height(300, 1080), 420);
}

TEST(ConfigWindowLabels, LookUpKeysWithFallbacks) {
    EXPECT_EQ(ConfigWindow::_label_to_key("Homologação"), "homologacao");
    EXPECT_EQ(ConfigWindow::_label_to_key("Produção Brasil"), "producao_br");
    EXPECT_EQ(ConfigWindow::_label_to_key(""), "producao_br");
    EXPECT_EQ(ConfigWindow::_receipt_key_from_label("Modelo destaque"), "thermal_classic");
    EXPECT_EQ(ConfigWindow::_receipt_key_from_label("?"), "default");
}

}  // namespace
}  // namespace agent::ui
