// The settings window's test print: the printer named in the window is tried on a thread of its
// own, the button shows "Testando..." meanwhile and the result comes back to the GUI thread.
#include "base/text.h"
#include "config_window.h"
#include "config_window_parts.h"
#include "message_box.h"
#include "widgets.h"

#include <QComboBox>

#include <exception>
#include <optional>
#include <thread>
#include <utility>

namespace agent::ui {

void ConfigWindow::_test_print() {
    if (_testing_print) {
        return;
    }
    const std::string printer = base::trimmed(s(_printer_combo->currentText()));
    if (printer.empty()) {
        message_box(_window, BoxKind::warning, QStringLiteral("Impressão"),
                    QStringLiteral("Selecione uma impressora."));
        return;
    }
    _testing_print = true;
    _test_print_btn->set_text(QStringLiteral("Testando..."));
    _test_print_btn->set_enabled(false);

    // The thread gets copies only: the callback (or the pipeline's test print) and a guarded
    // pointer that only the GUI thread reads. What it has to show goes back as queued calls.
    TestPrintCallback run = _on_test_print;
    if (!run) {
        run = [test = _system.test_print](const std::string& p) -> std::optional<base::Outcome> {
            return test(p);
        };
    }
    QPointer<ConfigWindow> self(this);
    const auto work = [run = std::move(run), printer, self] {
        std::function<void()> report;
        try {
            if (const std::optional<base::Outcome> result = run(printer)) {
                report = [self, r = *result] {
                    if (self) {
                        message_box(self->_window, r.ok ? BoxKind::info : BoxKind::error,
                                    QStringLiteral("Impressão"), q(r.message));
                    }
                };
            }
        } catch (const std::exception& e) {
            report = [self, what = std::string(e.what())] {
                if (self) {
                    message_box(self->_window, BoxKind::error, QStringLiteral("Impressão"),
                                QStringLiteral("Erro: ") + q(what));
                }
            };
        } catch (...) {
            report = [self] {
                if (self) {
                    message_box(self->_window, BoxKind::error, QStringLiteral("Impressão"),
                                QStringLiteral("Erro: falha desconhecida"));
                }
            };
        }
        if (report) {
            post_to_gui(std::move(report));
        }
        post_to_gui([self] {
            if (self) {
                self->_restore_test_print_button();
            }
        });
    };
    try {
        std::thread(work).detach();  // never holds the process at exit
    } catch (const std::exception& e) {
        _restore_test_print_button();
        message_box(_window, BoxKind::error, QStringLiteral("Impressão"),
                    QStringLiteral("Erro: ") + QString::fromUtf8(e.what()));
    }
}

void ConfigWindow::_restore_test_print_button() {
    _testing_print = false;
    _test_print_btn->set_text(QStringLiteral("Testar Impressão"));
    _test_print_btn->set_enabled(true);
}

}  // namespace agent::ui
