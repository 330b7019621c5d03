/*
 * Shows a printing diagnosis in a window and lets the user repeat it, copy it, save it as a
 * support bundle or calibrate the printer. The slow work is a set of callables held in _work; _run
 * takes each job to a detached thread and queues the function that the job returns back to the GUI
 * thread, where the widgets and _report are touched. The buttons are off while a job runs, and a
 * per-window and a process-wide counter track what is under way. run_diagnosis_window wraps this
 * in an application of its own and ends the process at once if a worker remains.
 */
#include "diagnosis_window.h"

#include "base/console_text.h"
#include "diagnosis/calibration.h"
#include "diagnosis/support_bundle.h"
#include "icon_image.h"
#include "message_box.h"
#include "qt_services.h"
#include "style.h"
#include "system/console.h"
#include "translation.h"
#include "widgets.h"
#include "window_frame.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDateTime>
#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPainter>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QVBoxLayout>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <thread>
#include <utility>

namespace agent::ui {

namespace {

using diagnosis::Check;
using diagnosis::Level;
using diagnosis::Report;

constexpr std::string_view IDLE_DOT = "#94a3b8";

// Workers of every window of the process still under way.
std::atomic<int>& workers() {
    // Atomic because any thread may read it, though _run raises it and its queued call lowers it.
    // Being static to the function, it outlives each window, so a worker whose window is gone is
    // still counted.
    static std::atomic<int> count{0};
    return count;
}

QString q(std::string_view text) {
    // The length is passed because a string_view need not end in a null character.
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// A wrapped text the reader can select and copy, as the report is read-only.
QLabel* text(QWidget* parent, const QString& value, const FontSpec& face, std::string_view fg) {
    QLabel* l = label(parent, value, face, fg);
    l->setWordWrap(true);
    l->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Reasons, details and exception messages are shown literally: a "<" in one of them must not
    // turn the label into rich text.
    l->setTextFormat(Qt::PlainText);
    return l;
}

// Failure has no case of its own: whatever is neither ok nor warning gets the error colour.
std::string_view level_colour(Level level) {
    switch (level) {
        case Level::ok:
            return C_SUCCESS;
        case Level::warning:
            return C_WARNING;
        default:
            return C_ERROR;
    }
}

// The round dot of the status card, as the settings window draws it.
class Dot final : public QWidget {
public:
    explicit Dot(QWidget* parent) : QWidget(parent) { setFixedSize(10, 10); }
    void set_color(const QColor& c) {
        colour_ = c;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(rect(), color(C_CARD));
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(colour_, 1));
        p.setBrush(colour_);
        // With the pen 1 wide, the circle reaches from 1 to 9 on both axes (1.5 - 0.5 and 1.5 + 7
        // + 0.5), which leaves one pixel free around it in the 10 by 10 widget, so antialiasing
        // cuts no edge.
        p.drawEllipse(QRectF(1.5, 1.5, 7, 7));
    }

private:
    QColor colour_ = color(IDLE_DOT);
};

// A card with a title strip in C_PRIMARY_LIGHT, as the settings window's sections; its rows go
// into the returned inner frame's layout.
QWidget* section_card(QWidget* parent, QVBoxLayout* into, const QString& title) {
    auto [outer, inner] = _card_frames(parent);
    into->addWidget(outer);
    // add_check_row reaches this layout through card->layout(), so the frame returned here must
    // keep it as its layout.
    auto* layout = new QVBoxLayout(inner);
    layout->setContentsMargins(0, 0, 0, 10);
    layout->setSpacing(0);
    auto* strip = new QWidget(inner);
    fill(strip, C_PRIMARY_LIGHT);
    auto* strip_layout = new QHBoxLayout(strip);
    strip_layout->setContentsMargins(14, 6, 14, 6);
    strip_layout->addWidget(label(strip, title, F_SECTION, C_PRIMARY));
    strip_layout->addStretch(1);
    layout->addWidget(strip);
    return inner;
}

// One check: its word in its colour, the title (and time), the reason, what to do, the details.
void add_check_row(QWidget* card, const Check& check) {
    auto* row = new QWidget(card);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(14, 10, 14, 0);
    layout->setSpacing(10);
    QLabel* word =
        label(row, q(diagnosis::level_word(check.level)), F_BTN_SM, level_colour(check.level));
    // Each row measures the same word, ATENÇÃO, whatever its own level is, so the text column
    // starts at the same place in all rows.
    word->setFixedWidth(QFontMetrics(word->font()).horizontalAdvance(QStringLiteral("ATENÇÃO")) +
                        4);
    word->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    layout->addWidget(word, 0, Qt::AlignTop);

    auto* lines = new QVBoxLayout();
    lines->setSpacing(2);
    QString title = q(check.title);
    // A negative time means that none was measured, and the title then stands alone; start()
    // passes -1 for the check it makes up itself.
    if (check.millis >= 0) {
        title += QStringLiteral("  ·  %1 ms").arg(check.millis);
    }
    lines->addWidget(text(row, title, F_BTN_SM, C_TEXT));
    if (!check.reason.empty()) {
        lines->addWidget(text(row, q(check.reason), F_LABEL, C_TEXT));
    }
    if (!check.action.empty()) {
        // Advice on a check that passed is only a hint, so it is muted instead of taking the
        // level's colour.
        lines->addWidget(text(row, QStringLiteral("O que fazer: ") + q(check.action), F_LABEL,
                              check.level == Level::ok ? C_MUTED : level_colour(check.level)));
    }
    for (const std::string& detail : check.details) {
        lines->addWidget(text(row, q(detail), F_SUB, C_MUTED));
    }
    layout->addLayout(lines, 1);
    card->layout()->addWidget(row);
}

}  // namespace

// The title of the card a check belongs to, chosen by the part of its id before the first dot:
// "agent.diagnosis" gives "agent" and so "ESTE AGENTE". An id without a dot is compared whole,
// since find() then returns npos and substr takes the full text. An unlisted prefix falls under
// "OUTROS".
QString section_of(const std::string& check_id) {
    const std::string head = check_id.substr(0, check_id.find('.'));
    static const std::array<std::pair<std::string_view, std::string_view>, 5> SECTIONS{{
        {"settings", "CONFIGURAÇÕES"},
        {"net", "SERVIDOR"},
        {"spooler", "SPOOLER"},
        {"printer", "IMPRESSORA"},
        {"agent", "ESTE AGENTE"},
    }};
    for (const auto& [prefix, title] : SECTIONS) {
        if (head == prefix) {
            return q(title);
        }
    }
    return QStringLiteral("OUTROS");
}

// Binds the window's jobs to the real diagnosis functions. Each lambda keeps its own copy of the
// options, so the caller's object need not outlive this call and the worker threads share nothing
// through it.
DiagnosisWindow::Work DiagnosisWindow::work_for(const diagnosis::DiagnosisOptions& options) {
    Work work;
    work.diagnose = [options](bool test_print) {
        // The options are copied again for each run, so that the check box decides test_print for
        // this run alone and the captured options stay as given.
        diagnosis::DiagnosisOptions run = options;
        run.test_print = test_print;
        return diagnosis::run_diagnosis(run);
    };
    work.save_bundle = [options](const std::filesystem::path& file, const Report& report) {
        diagnosis::write_bundle(file, report, options);
    };
    work.calibrate = [options] { return diagnosis::print_calibration(options); };
    work.save_profile = diagnosis::save_calibration;
    return work;
}

// The order matters: start() reads the check box, fills the card list and switches the buttons,
// all of which _build() creates. The first diagnosis therefore begins as soon as the window is
// open, without a click.
DiagnosisWindow::DiagnosisWindow(Work work, QWidget* parent)
    : QWidget(parent, Qt::Window), _work(std::move(work)) {
    setWindowTitle(QStringLiteral("Diagnóstico da Impressão · Agente de Impressão"));
    fill(this, C_BG);
    _build();
    open_window(this, parent, DIAGNOSIS_WIDTH, DIAGNOSIS_HEIGHT);
    start();
}

// No worker is joined or cancelled here. A job still running finishes on its own, and its queued
// call finds the guarded pointer null and leaves the window alone.
DiagnosisWindow::~DiagnosisWindow() = default;

void DiagnosisWindow::_build() {
    QVBoxLayout* root =
        add_header(this, QStringLiteral("Diagnóstico da Impressão"),
                   QStringLiteral("O caminho de um ticket, do servidor até a impressora"));

    // The status card: a dot and one line on how the diagnosis went.
    auto* wrap = new QWidget(this);
    fill(wrap, C_BG);
    auto* wrap_layout = new QHBoxLayout(wrap);
    wrap_layout->setContentsMargins(16, 12, 16, 0);
    auto [status_outer, status] = _card_frames(wrap);
    wrap_layout->addWidget(status_outer);
    auto* status_layout = new QHBoxLayout(status);
    status_layout->setContentsMargins(14, 10, 14, 10);
    status_layout->setSpacing(8);
    _dot = new Dot(status);
    status_layout->addWidget(_dot, 0, Qt::AlignVCenter);
    _status_lbl = label(status, QString(), F_STATUS, C_TEXT);
    status_layout->addWidget(_status_lbl, 1, Qt::AlignVCenter);
    _calibrate_btn = new OBtn(status, QStringLiteral("Calibrar impressora"),
                              {.cmd = [this] { calibrate(); }, .w = 150, .h = 30});
    _calibrate_btn->setToolTip(
        QStringLiteral("Imprime um ticket de amostras numeradas e salva o perfil da impressora "
                       "que você escolher"));
    status_layout->addWidget(_calibrate_btn, 0, Qt::AlignVCenter);
    root->addWidget(wrap);

    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    // The card list follows the viewport's width, so long texts wrap to it; with the horizontal
    // bar off, anything wider would be out of reach.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setFocusPolicy(Qt::NoFocus);
    fill(scroll, C_BG);
    fill(scroll->viewport(), C_BG);
    scroll->verticalScrollBar()->setSingleStep(20);
    // Created without a parent because setWidget() below makes the scroll area its owner.
    _cards = new QWidget();
    fill(_cards, C_BG);
    _cards_layout = new QVBoxLayout(_cards);
    _cards_layout->setContentsMargins(16, 12, 16, 12);
    _cards_layout->setSpacing(10);
    scroll->setWidget(_cards);
    root->addWidget(scroll, 1);

    const auto [footer, footer_layout] = add_footer(this, root);
    _test_print = new CheckButton(QStringLiteral("Imprimir ticket de teste"), footer);
    _test_print->setFont(ui::font(F_LABEL));
    _test_print->setStyleSheet(
        QStringLiteral("QCheckBox { color: %1; background: %2; }").arg(q(C_TEXT), q(C_CARD)));
    _test_print->setCursor(Qt::PointingHandCursor);
    _test_print->setToolTip(
        QStringLiteral("Ao repetir, imprime um ticket de teste (a fila da impressora é "
                       "esvaziada antes)"));
    footer_layout->addWidget(_test_print);
    new FocusRing(_test_print, footer, 3);
    footer_layout->addStretch(1);
    _again_btn = new OBtn(footer, QStringLiteral("Repetir"),
                          {.cmd = [this] { start(); }, .color = color(C_MUTED), .w = 80, .h = 34});
    footer_layout->addWidget(_again_btn);
    _save_btn = new OBtn(footer, QStringLiteral("Salvar pacote..."),
                         {.cmd = [this] { _save(); }, .w = 122, .h = 34});
    footer_layout->addWidget(_save_btn);
    _copy_btn = new Btn(footer, QStringLiteral("Copiar"), {.cmd = [this] { _copy(); }, .w = 82});
    footer_layout->addWidget(_copy_btn);
}

// Called with false when a job starts and with true once its result has been handled. Saving also
// needs a report, so that button stays off until the first diagnosis has been shown.
void DiagnosisWindow::_set_buttons(bool idle) {
    _again_btn->set_enabled(idle);
    _calibrate_btn->set_enabled(idle);
    _save_btn->set_enabled(idle && _has_report);
    // The filled button has no grey look: it stays, and copies nothing until a report exists.
    _test_print->setEnabled(idle);
}

// Swaps the cards for a waiting note. _report and _has_report are left alone, so while a repeat
// runs "Copiar" still gives the previous report.
void DiagnosisWindow::_show_running() {
    // takeAt() hands over the layout item but not its widget, so both are deleted, the widget
    // first because it is reached through the item. The closing stretch has no widget, and
    // deleting null does nothing.
    while (QLayoutItem* item = _cards_layout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    auto [outer, inner] = _card_frames(_cards);
    _cards_layout->addWidget(outer);
    auto* layout = new QVBoxLayout(inner);
    layout->setContentsMargins(14, 12, 14, 12);
    layout->addWidget(text(inner,
                           QStringLiteral("Verificando as configurações, o servidor, o spooler e a "
                                          "impressora. Isso pode levar alguns segundos."),
                           F_LABEL, C_MUTED));
    _cards_layout->addStretch(1);
    // The cast relies on _build() having stored a Dot in _dot; no other kind of widget may be put
    // there.
    static_cast<Dot*>(_dot)->set_color(color(C_WARNING));
    _status_lbl->setText(QStringLiteral("Diagnóstico em andamento..."));
    _status_lbl->setStyleSheet(
        QStringLiteral("color: %1; background: transparent;").arg(q(C_WARNING)));
}

// Must run on the GUI thread. The report is stored before anything is drawn, and the rows are then
// built from the stored copy, which is also what copying and saving use later.
void DiagnosisWindow::_show_report(Report report) {
    _report = std::move(report);
    _has_report = true;
    while (QLayoutItem* item = _cards_layout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    QString current;
    QWidget* card = nullptr;
    for (const Check& check : _report.checks) {
        const QString section = section_of(check.id);
        // Only neighbouring checks share a card. Ids starting net, net, spooler, net would give
        // three cards, the last one titled SERVIDOR again, so the order of the checks shapes the
        // page.
        if (card == nullptr || section != current) {
            card = section_card(_cards, _cards_layout, section);
            current = section;
        }
        add_check_row(card, check);
    }
    _cards_layout->addStretch(1);
    int failures = 0;
    int warnings = 0;
    for (const Check& check : _report.checks) {
        failures += check.level == Level::failure ? 1 : 0;
        warnings += check.level == Level::warning ? 1 : 0;
    }
    // The worst level decides the dot and the summary: one failure and two warnings read "Há
    // falhas: 1 FALHA, 2 ATENÇÃO" in the error colour, while two warnings alone read "Funciona,
    // com 2 ATENÇÃO".
    const Level overall = failures > 0 ? Level::failure : warnings > 0 ? Level::warning : Level::ok;
    QString summary;
    if (failures > 0) {
        summary = QStringLiteral("Há falhas: %1 FALHA, %2 ATENÇÃO").arg(failures).arg(warnings);
    } else if (warnings > 0) {
        summary = QStringLiteral("Funciona, com %1 ATENÇÃO").arg(warnings);
    } else {
        summary = QStringLiteral("Tudo certo: nenhuma falha encontrada");
    }
    static_cast<Dot*>(_dot)->set_color(color(level_colour(overall)));
    _status_lbl->setText(summary);
    _status_lbl->setStyleSheet(
        QStringLiteral("color: %1; background: transparent;").arg(q(level_colour(overall))));
}

// Runs job on a detached thread, then the function it returned on the GUI thread. The job must not
// touch the window and must let no exception out, since one leaving a thread ends the process. It
// must also return a callable function, because the result is called without a test for empty.
// Call this from the GUI thread only, as it changes the buttons directly.
void DiagnosisWindow::_run(std::function<std::function<void()>()> job) {
    ++*_busy;
    ++workers();
    _set_buttons(false);
    // The worker only carries this pointer along; it is tested in the queued call, on the thread
    // that destroys the window, so the window cannot vanish between the test and its use.
    QPointer<DiagnosisWindow> self(this);
    std::thread([job = std::move(job), self, busy = _busy] {
        std::function<void()> done = job();
        // Queued to the application object and not to the window: a call aimed at a destroyed
        // window would be dropped, and the counters would never come down.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, busy, done = std::move(done)] {
                // Goes through the captured copy of _busy, not through the window, which may no
                // longer exist at this point.
                --*busy;
                if (self != nullptr) {
                    done();
                    // After done(), because showing a report sets _has_report, on which the save
                    // button depends.
                    self->_set_buttons(true);
                }
                // Lowered last, so a worker counts as under way until its result has been handled,
                // not merely until its thread has ended.
                --workers();
            },
            Qt::QueuedConnection);
    }).detach();
}

// Begins a diagnosis, or does nothing while a job is under way. It serves both the constructor and
// the "Repetir" button.
void DiagnosisWindow::start() {
    if (busy()) {
        return;
    }
    _show_running();
    // Read here because widgets belong to the GUI thread; the worker receives only the resulting
    // flag.
    const bool test_print = _test_print->isChecked();
    _run([this, diagnose = _work.diagnose, test_print]() -> std::function<void()> {
        Report report;
        try {
            report = diagnose(test_print);
        } catch (const std::exception& e) {
            // A diagnosis that throws still produces a report, with this one failure in it, so the
            // window leaves its waiting state and the reason can be copied or saved like any other
            // result.
            report.checks.push_back({"agent.diagnosis",
                                     "Diagnóstico",
                                     Level::failure,
                                     std::string("não terminou: ") + e.what(),
                                     "",
                                     {},
                                     -1});
        }
        // Run on the GUI thread, only while the window exists.
        return [this, report = std::move(report)]() mutable { _show_report(std::move(report)); };
    });
}

QString DiagnosisWindow::report_text() const {
    return _has_report ? q(diagnosis::format_text(_report)) : QString();
}

void DiagnosisWindow::_copy() {
    if (!_has_report) {
        return;
    }
    try {
        QClipboard* clipboard = QGuiApplication::clipboard();
        if (clipboard == nullptr) {
            // Thrown only to reach the handler below, so that a missing clipboard is reported with
            // the same message box as other errors.
            throw std::runtime_error("área de transferência indisponível");
        }
        clipboard->setText(report_text());
    } catch (const std::exception& e) {
        message_box(this, BoxKind::error, QStringLiteral("Erro"),
                    QStringLiteral("Não foi possível copiar: ") + QString::fromUtf8(e.what()));
        return;
    }
    message_box(this, BoxKind::info, QStringLiteral("Diagnóstico"),
                QStringLiteral("Relatório copiado para a área de transferência!"));
}

void DiagnosisWindow::_save() {
    if (!_has_report || busy()) {
        return;
    }
    QFileDialog dialog(this, QStringLiteral("Salvar pacote de suporte"), QDir::homePath(),
                       QStringLiteral("Pacote zip (*.zip)"));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setDefaultSuffix(QStringLiteral("zip"));
    // In the pattern MM is the month and mm the minutes. Two bundles saved within the same minute
    // are offered the same name.
    dialog.selectFile(
        QStringLiteral("diagnostico-impressao-%1.zip")
            .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmm"))));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
        return;
    }
    // The name travels as UTF-16, so accented letters in a folder do not depend on the system's
    // narrow character encoding.
    save_to(std::filesystem::path(dialog.selectedFiles().front().toStdU16String()));
}

void DiagnosisWindow::save_to(const std::filesystem::path& file) {
    // The guards of _save() are repeated because its file dialog runs an event loop between that
    // check and this call.
    if (!_has_report || busy()) {
        return;
    }
    // The worker writes its own copy of the report, so _report stays with the GUI thread.
    _run([this, save = _work.save_bundle, report = _report, file]() -> std::function<void()> {
        std::string error;
        try {
            save(file, report);
        } catch (const std::exception& e) {
            error = e.what();
            // An empty error means success to the function returned below, so an exception without
            // a text needs a substitute or the failure would be announced as a saved bundle.
            if (error.empty()) {
                error = "erro desconhecido";
            }
        }
        return [this, error, file] {
            if (error.empty()) {
                message_box(this, BoxKind::info, QStringLiteral("Pacote de suporte"),
                            QStringLiteral("Pacote de suporte salvo em ") +
                                QString::fromStdU16String(file.u16string()));
            } else {
                message_box(this, BoxKind::error, QStringLiteral("Erro"),
                            QStringLiteral("Pacote de suporte não gravado: ") + q(error));
            }
        };
    });
}

// Prints the calibration ticket on a worker and, only if that succeeded, asks about it; the
// questions make no sense without the paper. The answers then go to save_calibration().
void DiagnosisWindow::calibrate() {
    if (busy() || !_work.calibrate) {
        return;
    }
    _run([this, print = _work.calibrate]() -> std::function<void()> {
        base::Outcome printed;
        try {
            printed = print();
        } catch (const std::exception& e) {
            // An exception becomes a failed outcome, so the function below has a single way to
            // report that nothing was printed.
            printed = base::Outcome::failure(e.what());
        }
        return [this, printed] {
            if (!printed.ok) {
                message_box(
                    this, BoxKind::error, QStringLiteral("Calibrar impressora"),
                    QStringLiteral("Ticket de calibração não impresso: ") + q(printed.message));
                return;
            }
            _ask_calibration();
        };
    });
}

void DiagnosisWindow::_ask_calibration() {
    using namespace escpos;
    // At most one dialog exists. Closing it only hides it, so the one from an earlier calibration
    // is removed here together with its combo boxes, and the three choice pointers are set anew
    // below.
    delete _calibration;
    _calibration = new QDialog(this);
    _calibration->setWindowTitle(QStringLiteral("Calibrar impressora"));
    fill(_calibration, C_BG);
    auto* layout = new QVBoxLayout(_calibration);
    layout->setContentsMargins(18, 16, 18, 16);
    layout->setSpacing(10);
    layout->addWidget(text(_calibration,
                           QStringLiteral("Olhe o ticket de calibração que acabou de sair e "
                                          "responda pelos números impressos."),
                           F_LABEL, C_TEXT));
    const auto question = [&](const QString& title, const QStringList& items) {
        layout->addWidget(label(_calibration, title, F_LABEL, C_TEXT));
        auto* combo = new QComboBox(_calibration);
        combo->addItems(items);
        combo->setFont(ui::font(F_LABEL));
        layout->addWidget(combo);
        return combo;
    };
    QStringList lines;
    // Text samples are numbered from 1 up to just before the first ruler, so entry 0 stands for
    // sample 1. save_calibration() relies on this when it adds 1 to the index.
    for (int n = 1; n < FIRST_RULER_SAMPLE; ++n) {
        lines << QString::number(n);
    }
    _text_choice = question(
        QStringLiteral("Em que linha \"%1\" saiu certo?").arg(q(std::string(CALIBRATION_TEXT))),
        lines);
    QStringList rulers;
    // Ruler i carries the number FIRST_RULER_SAMPLE + i, the sum that save_calibration() repeats
    // with the chosen index. The entries must stay in the order of CALIBRATION_COLUMNS.
    for (std::size_t i = 0; i < CALIBRATION_COLUMNS.size(); ++i) {
        rulers << QStringLiteral("%1 (%2 colunas)")
                      .arg(FIRST_RULER_SAMPLE + static_cast<int>(i))
                      .arg(CALIBRATION_COLUMNS[i]);
    }
    _ruler_choice = question(
        QStringLiteral("Qual a régua mais larga que coube inteira numa linha, com o \"|\" no fim?"),
        rulers);
    // Starts on the last ruler of the list; the cast comes before the subtraction, so the
    // arithmetic is done on signed numbers.
    _ruler_choice->setCurrentIndex(static_cast<int>(CALIBRATION_COLUMNS.size()) - 1);
    // The order of these entries is a contract with save_calibration(), which reads index 0 as the
    // printer's own QR code, 1 as the image and anything else as none.
    _qr_choice = question(
        QStringLiteral("Qual QR code apareceu?"),
        {QStringLiteral("%1 (QR da impressora)").arg(NATIVE_QR_SAMPLE),
         QStringLiteral("%1 (QR como imagem)").arg(RASTER_QR_SAMPLE), QStringLiteral("Nenhum")});
    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    buttons->addWidget(new OBtn(
        _calibration, QStringLiteral("Cancelar"),
        {.cmd = [this] { _calibration->close(); }, .color = color(C_MUTED), .w = 90, .h = 34}));
    buttons->addWidget(new Btn(_calibration, QStringLiteral("Salvar perfil"),
                               {.cmd = [this] { save_calibration(); }, .w = 120}));
    layout->addLayout(buttons);
    // show() returns at once, so the answers do not come back here: the "Salvar perfil" button
    // calls save_calibration(), which reads the combo boxes.
    _calibration->show();
}

// Turns the chosen entries back into the sample numbers printed on the ticket and saves the
// profile. Unlike the other jobs it runs directly on the GUI thread, without _run. It does nothing
// before a dialog has been made or without a save_profile callable.
void DiagnosisWindow::save_calibration() {
    if (_calibration == nullptr || !_work.save_profile) {
        return;
    }
    escpos::CalibrationAnswer answer;
    answer.text_sample = _text_choice->currentIndex() + 1;
    answer.ruler_sample = escpos::FIRST_RULER_SAMPLE + _ruler_choice->currentIndex();
    const int qr = _qr_choice->currentIndex();
    // The third entry, index 2, gives 0, which stands for no QR code seen.
    answer.qr_sample = qr == 0 ? escpos::NATIVE_QR_SAMPLE : qr == 1 ? escpos::RASTER_QR_SAMPLE : 0;
    std::string profile;
    try {
        profile = _work.save_profile(answer);
    } catch (const std::exception& e) {
        // The dialog is left open on a failure, so the answers are kept and the user can press
        // save again.
        message_box(this, BoxKind::error, QStringLiteral("Calibrar impressora"),
                    QStringLiteral("Perfil de impressora não salvo: ") + q(e.what()));
        return;
    }
    _calibration->close();
    message_box(this, BoxKind::info, QStringLiteral("Calibrar impressora"),
                QStringLiteral("Perfil de impressora salvo: ") + q(profile) +
                    QStringLiteral("\nA próxima impressão já usa este perfil."));
}

// Speaks for the whole process, not for one window. A finished thread whose queued call has not
// run yet still counts as work.
bool DiagnosisWindow::workers_done() {
    return workers() == 0;
}

int run_diagnosis_window(const diagnosis::DiagnosisOptions& options) {
    // QApplication keeps references to argc and argv for as long as it lives, hence static storage
    // and not temporaries.
    static int argc = 1;
    static char name[] = "printer_agent";
    static char* argv[] = {name, nullptr};
    // Tested before the QApplication is made, because Qt aborts the process when it cannot open a
    // display; this way the caller gets exit code 2 and a readable message.
    if (no_display()) {
        base::write_text(stderr, "Sem display gráfico: use --diagnose para o relatório em texto\n");
        return 2;
    }
    QApplication app(argc, argv);
    load_qt_translation(_base_dir());
    const std::filesystem::path icon = _base_dir() / TRAY_ICON_FILE;
    std::error_code ec;
    // The overload with an error code returns false for a missing or unreadable path instead of
    // throwing, and the window then keeps the default icon.
    if (std::filesystem::is_regular_file(icon, ec)) {
        QApplication::setWindowIcon(QIcon(QString::fromStdU16String(icon.u16string())));
    }
    int status = 0;
    {
        // The inner scope destroys the window while the application still exists, as Qt requires
        // for widgets, and before the workers are checked.
        DiagnosisWindow window(DiagnosisWindow::work_for(options));
        status = QApplication::exec();
    }
    // Once exec() has returned, no event loop delivers queued calls any more, so a worker still
    // counted here would stay counted however long one waited.
    if (!DiagnosisWindow::workers_done()) {
        // A diagnosis still waits on the network or the spooler: end without waiting for it.
        std::fflush(stdout);
        system::exit_now(status);
    }
    return status;
}

}  // namespace agent::ui
