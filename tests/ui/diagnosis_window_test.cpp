// The diagnosis window on a real X display (Xvfb, started here) against the real parts: a private
// CUPS scheduler with the printer emulator, a server name that does not resolve. In this
// process: the window shows that it runs, then each check of the report; the test ticket prints
// only when the person chooses it. The built printer_agent --diagnose-window, driven with
// xdotool: "Copiar" puts the report on the clipboard, "Salvar pacote..." asks for a file and
// writes a zip that holds no secret.
#include "ui/diagnosis_window.h"

#include "config/config.h"
#include "diagnosis/diagnosis.h"
#include "escpos/calibration.h"
#include "spooler/cups.h"
#include "support/cups_scheduler.h"
#include "support/gui_wait.h"
#include "support/printer_emulator.h"
#include "support/process.h"
#include "support/settings.h"
#include "support/temp_dir.h"
#include "support/x_server.h"
#include "support/xdotool.h"
#include "ui/message_box.h"
#include "ui/widgets.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QThread>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <signal.h>
#include <sstream>
#include <thread>

namespace agent::ui {
namespace {

using namespace std::chrono_literals;
using test::Process;
using test::scaled;
using test::wait_until;

constexpr const char* TOKEN = "tok-7c1e-segredo-da-recepcao";
const std::string UNKNOWN_SERVER = "wss://filas.nao-existe.invalid/ws/printer";

// Every text the window shows, one a line.
std::string shown_text(const QWidget* window) {
    std::string out;
    for (const QLabel* l : window->findChildren<QLabel*>()) {
        if (l->isVisibleTo(window)) {
            out += l->text().toStdString() + "\n";
        }
    }
    return out;
}

class DiagnosisWindowOnX : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        scheduler = new test::CupsScheduler();
        emulator = new test::PrinterEmulator();
        scheduler->add_raw_queue("recibo", emulator->device_uri());
    }
    static void TearDownTestSuite() {
        delete scheduler;
        delete emulator;
    }
    static inline test::CupsScheduler* scheduler = nullptr;
    static inline test::PrinterEmulator* emulator = nullptr;

    test::TempDir home;
    test::ScopedEnv appdata{"APPDATA", home.path().c_str()};

    void save_settings(const std::string& url, const std::string& printer) {
        test::save_server_settings(url, TOKEN,
                                   {{"printer_name", printer}, {"start_with_windows", false}});
    }

    diagnosis::DiagnosisOptions options() {
        diagnosis::DiagnosisOptions o;
        o.settings_dir = diagnosis::settings_dir_path();
        o.spooler = spooler::make_cups_spooler(scheduler->server());
        o.network.open_timeout = scaled(5s);
        o.network.auth_timeout = scaled(2s);
        o.queue_watch = 500ms;
        return o;
    }
};

// Opened, the window says the diagnosis runs (it runs off the GUI thread: the window is up
// before the report), then shows every check of the report in its section with its word, title,
// reason and what to do; "Copiar" gives exactly the report --diagnose writes.
TEST_F(DiagnosisWindowOnX, ShowsItRunsThenEveryLineOfABrokenReport) {
    save_settings(UNKNOWN_SERVER, "sumida");
    DiagnosisWindow::Work work = DiagnosisWindow::work_for(options());
    std::atomic<bool> on_gui_thread{false};
    work.diagnose = [&on_gui_thread, diagnose = work.diagnose](bool test_print) {
        on_gui_thread = QThread::currentThread() == qApp->thread();
        return diagnose(test_print);
    };
    DiagnosisWindow window(work);
    EXPECT_TRUE(window.isVisible());
    EXPECT_TRUE(window.busy());
    EXPECT_EQ(window.status_label()->text(), QStringLiteral("Diagnóstico em andamento..."));
    EXPECT_TRUE(window.report_text().isEmpty());

    ASSERT_TRUE(wait_until([&] { return !window.busy(); }, scaled(30s)));
    EXPECT_FALSE(on_gui_thread) << "the diagnosis ran on the GUI thread";
    QCoreApplication::processEvents();  // the new cards show on the next turn of the loop
    const diagnosis::Report& report = window.report();
    const std::string shown = shown_text(&window);
    ASSERT_FALSE(report.checks.empty());
    for (const diagnosis::Check& c : report.checks) {
        SCOPED_TRACE(c.id);
        EXPECT_NE(shown.find(section_of(c.id).toStdString() + "\n"), std::string::npos);
        EXPECT_NE(shown.find(std::string(diagnosis::level_word(c.level)) + "\n" + c.title),
                  std::string::npos)
            << shown;
        EXPECT_NE(shown.find(c.reason), std::string::npos);
        if (!c.action.empty()) {
            EXPECT_NE(shown.find("O que fazer: " + c.action), std::string::npos);
        }
    }
    const auto failed = [&](const std::string& id) {
        return std::any_of(report.checks.begin(), report.checks.end(), [&](const auto& c) {
            return c.id == id && c.level == diagnosis::Level::failure;
        });
    };
    EXPECT_TRUE(failed("net.dns")) << shown;
    EXPECT_TRUE(failed("spooler.printer")) << shown;
    EXPECT_TRUE(window.status_label()->text().startsWith(QStringLiteral("Há falhas: 2 FALHA")))
        << window.status_label()->text().toStdString();
    EXPECT_EQ(window.report_text().toStdString(), diagnosis::format_text(report));
    EXPECT_EQ(shown.find(TOKEN), std::string::npos);
}

// The test ticket is printed only when the person ticks "Imprimir ticket de teste" and repeats.
TEST_F(DiagnosisWindowOnX, PrintsTheTestTicketOnlyWhenChosen) {
    save_settings(UNKNOWN_SERVER, "recibo");
    const std::size_t printed = emulator->received().size();
    DiagnosisWindow window(DiagnosisWindow::work_for(options()));
    ASSERT_TRUE(wait_until([&] { return !window.busy(); }, scaled(30s)));
    const auto has_test = [&] {
        return std::any_of(window.report().checks.begin(), window.report().checks.end(),
                           [](const auto& c) { return c.id == "printer.test"; });
    };
    EXPECT_FALSE(has_test());
    EXPECT_EQ(emulator->received().size(), printed);

    window.test_print_choice()->setChecked(true);
    window.start();
    ASSERT_TRUE(wait_until([&] { return !window.busy(); }, scaled(60s)));
    ASSERT_TRUE(has_test()) << window.report_text().toStdString();
    // The new cards show on a later turn of the loop than the end of the run.
    EXPECT_TRUE(wait_until(
        [&] { return shown_text(&window).find("OK\nTeste de impressão") != std::string::npos; },
        scaled(5s)))
        << shown_text(&window);
    EXPECT_TRUE(emulator->wait_for(printed + 1, scaled(10s)));
}

// "Calibrar impressora": the calibration ticket goes through the pipeline to the printer, the
// window asks which numbers read right, saves the profile they name, and the next test ticket is
// printed for it.
TEST_F(DiagnosisWindowOnX, CalibrationPrintsTheTicketAndSavesTheChosenProfile) {
    save_settings(UNKNOWN_SERVER, "recibo");
    std::vector<std::string> boxes;
    set_box_answerer([&](BoxKind, const QString&, const QString& text) {
        boxes.push_back(text.toStdString());
        return true;
    });
    DiagnosisWindow window(DiagnosisWindow::work_for(options()));
    ASSERT_TRUE(wait_until([&] { return !window.busy(); }, scaled(30s)));
    const std::size_t printed = emulator->received().size();
    EXPECT_EQ(window.calibration_dialog(), nullptr);

    window.calibrate();
    ASSERT_TRUE(wait_until([&] { return !window.busy(); }, scaled(60s)));
    ASSERT_TRUE(emulator->wait_for(printed + 1, scaled(10s)));
    EXPECT_EQ(emulator->received().back(), escpos::calibration_ticket_bytes());
    QDialog* dialog = window.calibration_dialog();
    ASSERT_NE(dialog, nullptr) << (boxes.empty() ? "" : boxes.back());
    EXPECT_TRUE(wait_until([&] { return dialog->isVisible(); }, scaled(5s)));
    const auto combos = dialog->findChildren<QComboBox*>();
    ASSERT_EQ(combos.size(), 3);
    combos[0]->setCurrentIndex(3);  // 4) PC850 with FS .
    combos[1]->setCurrentIndex(0);  // 7) 32 columns
    combos[2]->setCurrentIndex(1);  // 11) the image QR code
    window.save_calibration();
    const std::string profile = "ESC/POS 58 mm, PC850, FS ., QR como imagem";
    ASSERT_FALSE(boxes.empty());
    EXPECT_NE(boxes.back().find("Perfil de impressora salvo: " + profile), std::string::npos)
        << boxes.back();
    EXPECT_EQ(config::load_config().value("printer_profile", ""), profile);
    EXPECT_FALSE(dialog->isVisible());

    window.test_print_choice()->setChecked(true);
    window.start();
    ASSERT_TRUE(wait_until([&] { return !window.busy(); }, scaled(60s)));
    ASSERT_TRUE(emulator->wait_for(printed + 2, scaled(10s)));
    EXPECT_EQ(emulator->received().back().substr(0, 7), std::string("\x1b@\x1c.\x1bt\x02", 7));
    set_box_answerer(nullptr);
}

// The built agent: found on the display, driven with the pointer and the keyboard.
class DiagnosisWindowProcess : public DiagnosisWindowOnX {
protected:
    std::string display = qEnvironmentVariable("DISPLAY").toStdString();

    // Waits between two looks for a window with the GUI loop turning, as the rest of the test.
    test::Xdotool xdotool{display, 10s, [](std::chrono::milliseconds pause) {
                              wait_until([] { return false; }, pause);
                          }};
};

TEST_F(DiagnosisWindowProcess, CopiesTheReportAndSavesABundleWithoutSecrets) {
    save_settings(UNKNOWN_SERVER, "sumida");
    const std::string encrypted = config::load_config()["auth_token_encrypted"];
    // Read-only beside a running agent: no lock, no log, nothing new in the settings folder.
    const auto settings_folder = [] {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(diagnosis::settings_dir_path())) {
            names.push_back(e.path().filename().string() + " " +
                            std::to_string(std::filesystem::file_size(e.path())));
        }
        std::sort(names.begin(), names.end());
        return names;
    };
    const std::vector<std::string> before = settings_folder();
    Process agent({PRINTER_AGENT_EXE, "--diagnose-window"},
                  {{"APPDATA", home.path().string()},
                   {"HOME", home.path().string()},
                   {"XDG_RUNTIME_DIR", home.path().string()},
                   {"CUPS_SERVER", scheduler->server()},
                   {"DISPLAY", display},
                   {"WAYLAND_DISPLAY", ""},
                   {"QT_QPA_PLATFORM", ""},
                   {"QT_SCALE_FACTOR", "1"}});
    const std::string window =
        xdotool.find_window("^Diagnóstico da Impressão · Agente de Impressão$", scaled(20s));
    ASSERT_FALSE(window.empty()) << agent.out() << agent.err();
    auto g = xdotool.geometry(window);
    ASSERT_EQ(g["WIDTH"], DIAGNOSIS_WIDTH);
    // The footer's buttons from the right, 16 pixels in and 12 above the bottom: "Copiar"
    // (82 x 34), 6 pixels, "Salvar pacote..." (122 x 34).
    const int button_y = g["Y"] + g["HEIGHT"] - 12 - 17;
    const int copy_x = g["X"] + g["WIDTH"] - 16 - 41;
    const int save_x = g["X"] + g["WIDTH"] - 16 - 82 - 6 - 61;

    // "Copiar" copies nothing until the report is there: click until its box answers.
    QGuiApplication::clipboard()->clear();
    std::string box;
    const auto deadline = std::chrono::steady_clock::now() + scaled(30s);
    while (box.empty() && std::chrono::steady_clock::now() < deadline) {
        xdotool.click(copy_x, button_y);
        box = xdotool.find_window("^Diagnóstico$", 1s);
    }
    ASSERT_FALSE(box.empty()) << "no box after Copiar: " << agent.out() << agent.err();
    std::string copied;
    wait_until(
        [&] {
            copied = QGuiApplication::clipboard()->text().toStdString();
            return !copied.empty();
        },
        scaled(5s));
    EXPECT_NE(copied.find("\nFALHA    Resolução de nomes"), std::string::npos) << copied;
    EXPECT_NE(copied.find("\nFALHA    Impressora configurada"), std::string::npos) << copied;
    EXPECT_NE(copied.find("Resultado: há falhas"), std::string::npos) << copied;
    EXPECT_EQ(copied.find(TOKEN), std::string::npos);
    EXPECT_EQ(copied.find(encrypted), std::string::npos);
    xdotool({"key", "--window", box, "Return"});
    ASSERT_TRUE(
        wait_until([&] { return xdotool.find_window("^Diagnóstico$", 0ms).empty(); }, scaled(5s)));

    std::string zip = (home / "suporte.zip").string();
    // A click that comes while the window is still taking its focus back from the box is lost:
    // click again when no dialog came (once it is open, it blocks the window's clicks).
    std::string dialog;
    const auto dialog_deadline = std::chrono::steady_clock::now() + scaled(20s);
    while (dialog.empty() && std::chrono::steady_clock::now() < dialog_deadline) {
        xdotool.click(save_x, button_y);
        dialog = xdotool.find_window("^Salvar pacote de suporte$", scaled(5s));
    }
    ASSERT_FALSE(dialog.empty()) << "no file dialog: " << agent.err();
    xdotool({"key", "--clearmodifiers", "ctrl+a"});
    xdotool({"type", "--delay", "5", zip});
    // Return while the file name's completion list is still open only closes that list.
    for (int i = 0; i < 3 && !xdotool.find_window("^Salvar pacote de suporte$", 0ms).empty(); ++i) {
        wait_until([] { return false; }, 500ms);
        xdotool({"key", "--clearmodifiers", "Return"});
        wait_until([] { return false; }, 1s);
    }
    const std::string saved = xdotool.find_window("^Pacote de suporte$", scaled(30s));
    ASSERT_FALSE(saved.empty()) << "no box after the save: " << agent.err();
    if (!std::filesystem::is_regular_file(zip)) {
        // Typed keys that reached the dialog before its name field had the focus are lost, and
        // the save keeps the name the dialog proposed, in the home folder: that bundle is as
        // good a witness of what a save writes.
        std::string found;
        for (const auto& e : std::filesystem::recursive_directory_iterator(home.path())) {
            found += e.path().string() + "\n";
            const std::string name = e.path().filename().string();
            if (e.path().parent_path() == home.path() &&
                name.rfind("diagnostico-impressao-", 0) == 0 && e.path().extension() == ".zip") {
                zip = e.path().string();
            }
        }
        ASSERT_TRUE(std::filesystem::is_regular_file(zip))
            << "no " << zip << "; the home folder holds:\n"
            << found << agent.err();
    }
    const auto unzip = [&](std::vector<std::string> args) {
        args.insert(args.begin(), "/usr/bin/unzip");
        Process p(args, {});
        EXPECT_EQ(p.wait(scaled(30s)), 0) << p.err();
        return p.out();
    };
    std::istringstream listing(unzip({"-Z1", zip}));
    std::vector<std::string> names;
    for (std::string name; std::getline(listing, name);) {
        names.push_back(name);
    }
    EXPECT_NE(std::find(names.begin(), names.end(), "relatorio.txt"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "configuracoes.json"), names.end());
    for (const std::string& name : names) {
        const std::string content = unzip({"-p", zip, name});
        EXPECT_EQ(content.find(TOKEN), std::string::npos) << name;
        EXPECT_EQ(content.find(encrypted), std::string::npos) << name;
    }
    EXPECT_NE(unzip({"-p", zip, "relatorio.txt"}).find("\nFALHA    Resolução de nomes"),
              std::string::npos);

    xdotool({"key", "--window", saved, "Return"});
    ASSERT_TRUE(wait_until([&] { return xdotool.find_window("^Pacote de suporte$", 0ms).empty(); },
                           scaled(5s)));
    xdotool({"windowfocus", "--sync", window});
    xdotool({"key", "--clearmodifiers", "Escape"});
    EXPECT_EQ(agent.wait(scaled(10s)), 0) << agent.err();
    EXPECT_EQ(settings_folder(), before);
}

// Xvfb on a free display number, for this process and the agents it starts.
class XDisplay {
public:
    XDisplay() { ::setenv("DISPLAY", x_.display().c_str(), 1); }

private:
    test::XServer x_;
};

}  // namespace
}  // namespace agent::ui

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    if (testing::GTEST_FLAG(list_tests)) {
        return RUN_ALL_TESTS();
    }
    agent::ui::XDisplay display;
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    ::setenv("QT_SCALE_FACTOR", "1", 1);
    int status = 0;
    {
        QApplication app(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
        status = RUN_ALL_TESTS();
    }
    return status;
}
