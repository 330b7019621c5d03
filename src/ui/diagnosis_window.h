// The diagnosis window (`printer_agent --diagnose-window`): the report of "Why doesn't it print?"
// read-only, in the look of the settings and logs windows, one card per stretch of the ticket's
// road, with "Copiar" (the report as text to the clipboard), "Salvar pacote..." (the support
// bundle) and "Calibrar impressora" (the calibration ticket, then the profile it points to). The
// diagnosis and the bundle run on a worker thread: the window shows that it is running and fills in
// when done, and the GUI thread never waits for the network or the spooler. GUI thread only.
#pragma once

#include "base/outcome.h"
#include "diagnosis/diagnosis.h"
#include "escpos/calibration.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>

class QComboBox;
class QDialog;
class QLabel;
class QVBoxLayout;

namespace agent::ui {

class CheckButton;
class OBtn;
class Btn;

inline constexpr int DIAGNOSIS_WIDTH = 640;
inline constexpr int DIAGNOSIS_HEIGHT = 600;

// The section of the window a check belongs to, from its id's first word: "CONFIGURAÇÕES",
// "SERVIDOR", "SPOOLER", "IMPRESSORA", "ESTE AGENTE"; "OUTROS" for an id it does not know.
QString section_of(const std::string& check_id);

class DiagnosisWindow : public QWidget {
public:
    // What the window runs off the GUI thread. `diagnose` gets whether to print the test ticket;
    // `save_bundle` writes the bundle of a report to a file (and throws when it cannot).
    struct Work {
        std::function<diagnosis::Report(bool test_print)> diagnose;
        std::function<void(const std::filesystem::path&, const diagnosis::Report&)> save_bundle;
        // Prints the calibration ticket; saves the profile the answers name and gives its name
        // (throws when it cannot).
        std::function<base::Outcome()> calibrate;
        std::function<std::string(const escpos::CalibrationAnswer&)> save_profile;
    };
    // Work on the settings and spooler of `options` (its test_print is the window's choice).
    static Work work_for(const diagnosis::DiagnosisOptions& options);

    // Builds, places and shows the window, and starts a diagnosis without the test ticket.
    explicit DiagnosisWindow(Work work, QWidget* parent = nullptr);
    ~DiagnosisWindow() override;

    // Starts a diagnosis (with the test ticket when the window's check button is on); the
    // report's cards are emptied and the status says it runs. Does nothing while one runs.
    void start();
    // "Copiar": the report's text to the clipboard, then the info box (or the error box).
    void _copy();
    // "Salvar pacote...": asks for the file, then saves the bundle there.
    void _save();
    // Saves the bundle of the last report to `file` on the worker thread; a box says how it went.
    void save_to(const std::filesystem::path& file);

    // "Calibrar impressora": prints the calibration ticket on the worker thread, then asks which
    // numbers of it read right (a box says why when it did not print).
    void calibrate();
    // The questions about the calibration ticket; null until a ticket printed.
    QDialog* calibration_dialog() const { return _calibration; }
    // The dialog's "Salvar perfil": saves the profile its answers name; a box says which.
    void save_calibration();

    // True while a diagnosis or a bundle is under way on the worker thread.
    bool busy() const { return *_busy > 0; }
    bool has_report() const { return _has_report; }
    const diagnosis::Report& report() const { return _report; }
    // The report as `--diagnose` writes it (empty before the first one ends).
    QString report_text() const;
    QLabel* status_label() const { return _status_lbl; }
    CheckButton* test_print_choice() const { return _test_print; }

    // True once every worker the windows of this process started has ended.
    static bool workers_done();

private:
    void _build();
    void _show_report(diagnosis::Report report);
    void _show_running();
    void _set_buttons(bool idle);
    void _ask_calibration();
    // Runs `job` on a worker thread, then `done` on the GUI thread if the window still exists.
    void _run(std::function<std::function<void()>()> job);

    Work _work;
    std::shared_ptr<std::atomic<int>> _busy = std::make_shared<std::atomic<int>>(0);
    diagnosis::Report _report;
    bool _has_report = false;

    QLabel* _status_lbl = nullptr;
    QWidget* _dot = nullptr;
    QWidget* _cards = nullptr;
    QVBoxLayout* _cards_layout = nullptr;
    CheckButton* _test_print = nullptr;
    OBtn* _again_btn = nullptr;
    OBtn* _save_btn = nullptr;
    Btn* _copy_btn = nullptr;
    OBtn* _calibrate_btn = nullptr;
    QDialog* _calibration = nullptr;
    QComboBox* _text_choice = nullptr;
    QComboBox* _ruler_choice = nullptr;
    QComboBox* _qr_choice = nullptr;
};

// `printer_agent --diagnose-window`: a QApplication of its own, the window, its loop. The exit
// status is 0 once the window is closed; 2 when there is no display to show it on.
int run_diagnosis_window(const diagnosis::DiagnosisOptions& options);

}  // namespace agent::ui
