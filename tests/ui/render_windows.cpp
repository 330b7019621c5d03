// Renders the windows' pieces to PNG files for a person to look at: both buttons in each state
// (at size and zoomed) and the logs window over a full buffer. Run it on a real X display
// (Xvfb) with QT_SCALE_FACTOR=1:
//
//   xvfb-run -a -s "-screen 0 1280x800x24" env QT_SCALE_FACTOR=1 QT_QPA_PLATFORM=xcb
//       build/dev/tests/render_windows build/dev/renders
//
// The diagnosis window is drawn while it runs and over a broken set-up's report.
//
// It also moves the real pointer over a button to show how the states follow it, and times a
// refresh of the logs window over 1000 lines. Last, the agent's own notification balloon.
#include "ui/balloon.h"
#include "ui/diagnosis_window.h"
#include "ui/logs_window.h"
#include "ui/style.h"
#include "ui/widgets.h"

#include <QApplication>
#include <QCursor>
#include <QDir>
#include <QElapsedTimer>
#include <QEnterEvent>
#include <QFontInfo>
#include <QGridLayout>
#include <QLabel>
#include <QPainter>
#include <QScreen>
#include <QThread>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace agent::ui;

// Painting, timers and pointer events advance only while events are processed, so each wait before
// a picture goes through here rather than through a plain sleep. It lasts at least `ms`.
void spin(int ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(5);
    }
}

// Hands the widget an enter event without moving the pointer, so several buttons can show their
// hover look in the same picture.
void enter(QWidget* w) {
    const QPointF at(5, 5);
    QEnterEvent e(at, at, w->mapToGlobal(at));
    QApplication::sendEvent(w, &e);
}

// The suffix of `path` selects the image format. A failed write is reported and the run goes on,
// so the other pictures are still made.
void save(const QImage& image, const QString& path) {
    if (!image.save(path)) {
        std::fprintf(stderr, "could not write %s\n", qPrintable(path));
    } else {
        std::printf("wrote %s (%dx%d)\n", qPrintable(path), image.width(), image.height());
    }
}

// Repeats the eight rows in turn until there are `lines` of them, with breaks only between lines.
// 60 lines are seven full rounds and four more, so the last one is the WARNING row (59 % 8 = 3); 0
// gives an empty text.
std::string sample_logs(int lines) {
    const char* rows[] = {
        "2024-05-02 09:14:03 [INFO    ] printer_agent: Agente iniciado",
        "2024-05-02 09:14:03 [INFO    ] websocket_client: Conectando a "
        "wss://api.quorvel.com.br/ws/printer",
        "2024-05-02 09:14:04 [INFO    ] websocket_client: Autenticado no servidor",
        "2024-05-02 09:15:10 [WARNING ] printer_service: Impressora EPSON TM-T20II offline",
        "2024-05-02 09:15:12 [ERROR   ] printer_service: Falha ao enviar para a impressora: "
        "O dispositivo não está pronto. (código 21) — a linha longa continua para mostrar a "
        "barra de rolagem horizontal",
        "Traceback: segunda linha do mesmo registro",
        "2024-05-02 09:15:40 [DEBUG   ] config_window: Logo: arquivo ilegível",
        "2024-05-02 09:16:00 [CRITICAL] printer_agent: registro crítico",
    };
    std::string out;
    for (int i = 0; i < lines; ++i) {
        if (i > 0) {
            out += '\n';
        }
        out += rows[i % std::size(rows)];
    }
    return out;
}

// One sheet: a row per button, its states side by side, each on the card's white.
void render_buttons(const QString& dir) {
    QWidget sheet;
    auto [outer, card] = _card_frames(&sheet);
    auto* grid = new QGridLayout(card);
    grid->setContentsMargins(16, 16, 16, 16);
    grid->setHorizontalSpacing(24);
    grid->setVerticalSpacing(14);
    const QStringList states{"em repouso", "sob o ponteiro", "desativado"};
    for (int c = 0; c < states.size(); ++c) {
        // Row 0 holds the state names and column 0 the button names, hence the offsets of 1 here
        // and below.
        grid->addWidget(new QLabel(states[c], card), 0, c + 1);
    }
    struct Row {
        QString name;
        std::vector<CanvasButton*> buttons;
    };
    // Holds plain pointers for later use; once added to the grid, the buttons belong to the card.
    std::vector<Row> rows;
    auto add_filled = [&](const QString& name, const QString& text, BtnOptions o) {
        Row row{name, {}};
        // Filled buttons get two copies, at rest and hovered; the outline ones below get a third
        // for the disabled state. A button's index in its row is its state's column.
        for (int s = 0; s < 2; ++s) {
            row.buttons.push_back(new Btn(card, text, o));
        }
        rows.push_back(row);
    };
    auto add_outline = [&](const QString& name, const QString& text, OBtnOptions o) {
        Row row{name, {}};
        for (int s = 0; s < 3; ++s) {
            row.buttons.push_back(new OBtn(card, text, o));
        }
        rows.push_back(row);
    };
    add_filled("Btn padrão 110×34", QStringLiteral("Copiar Logs"), {});
    add_filled("Btn 130×38 verde", QStringLiteral("Salvar"),
               {.bg = color(C_SUCCESS), .hv = QColor("#15803d"), .w = 130, .h = 38});
    add_outline("OBtn padrão 110×32", QStringLiteral("Testar Conexão"), {});
    add_outline("OBtn C_ERROR 80×34", QStringLiteral("Limpar"),
                {.color = color(C_ERROR), .w = 80, .h = 34});
    add_outline("OBtn C_MUTED 90×34", QStringLiteral("Atualizar"),
                {.color = color(C_MUTED), .w = 90, .h = 34});
    add_outline("OBtn 142×26", QStringLiteral("↺  Atualizar lista"), {.w = 142, .h = 26});
    for (std::size_t r = 0; r < rows.size(); ++r) {
        grid->addWidget(new QLabel(rows[r].name, card), static_cast<int>(r) + 1, 0);
        for (std::size_t s = 0; s < rows[r].buttons.size(); ++s) {
            grid->addWidget(rows[r].buttons[s], static_cast<int>(r) + 1, static_cast<int>(s) + 1);
        }
    }
    auto* layout = new QGridLayout(&sheet);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->addWidget(outer);
    QPalette pal = sheet.palette();
    pal.setColor(QPalette::Window, color(C_BG));
    sheet.setPalette(pal);
    sheet.setAutoFillBackground(true);
    sheet.show();
    spin(200);
    for (auto& row : rows) {
        // Index 1 is the hovered copy and index 2, where there is one, the disabled copy. Only
        // outline rows have three buttons, which is what makes the cast valid.
        enter(row.buttons[1]);
        if (row.buttons.size() > 2) {
            static_cast<OBtn*>(row.buttons[2])->set_enabled(false);
        }
    }
    spin(100);
    const QImage image = sheet.grab().toImage();
    save(image, dir + "/buttons.png");
    // The fast transformation repeats pixels without smoothing, so each one becomes a 3 by 3 block
    // and the edges can be judged.
    save(image.scaled(image.size() * 3, Qt::KeepAspectRatio, Qt::FastTransformation),
         dir + "/buttons_x3.png");

    // The real pointer over the first outline button: enter, leave, and re-enabling under it.
    OBtn* b = static_cast<OBtn*>(rows[2].buttons[0]);
    const QPoint centre = b->mapToGlobal(b->rect().center());
    // This moves the real pointer, and the wait after it lets the platform deliver the enter
    // event.
    QCursor::setPos(centre);
    spin(150);
    std::printf("pointer over outline button: hover look %d (expect 1)\n", b->hover_look());
    b->set_enabled(false);
    spin(50);
    std::printf("disabled under pointer: hover look %d (expect 0)\n", b->hover_look());
    // Enabling the button again does not bring the hover look back while the pointer rests on it;
    // that takes a new enter event. The pointer therefore moves 200 pixels down and returns before
    // the last line is printed.
    b->set_enabled(true);
    spin(150);
    std::printf("re-enabled under pointer: hover look %d (expect 0)\n", b->hover_look());
    QCursor::setPos(centre + QPoint(0, 200));
    spin(150);
    QCursor::setPos(centre);
    spin(150);
    std::printf("left and entered again: hover look %d (expect 1)\n", b->hover_look());
}

void render_logs_window(const QString& dir) {
    std::string logs = sample_logs(60);
    // Both functions refer to the local `logs`, so changing the string is enough to change what
    // the next refresh shows. The source has to be reset before this function returns.
    LogsWindow::set_source({[&] { return logs; }, [&] { logs.clear(); }});
    // Never shown; it only serves as the window's parent.
    QWidget settings;
    LogsWindow* w = LogsWindow::show(&settings);
    spin(400);
    save(w->grab().toImage(), dir + "/logs_window.png");
    logs.clear();
    // Called directly so that the empty state is drawn now and not at the next timer tick.
    w->_refresh();
    spin(100);
    save(w->grab().toImage(), dir + "/logs_window_empty.png");

    logs = sample_logs(1000);
    constexpr int rounds = 20;
    QElapsedTimer t;
    t.start();
    // No events are processed between rounds, so the figure covers the _refresh() calls and not
    // the painting that follows them.
    for (int i = 0; i < rounds; ++i) {
        w->_refresh();
    }
    // Nanoseconds to milliseconds, then divided by the rounds: 50,000,000 ns in total would print
    // as 2.50 ms each.
    std::printf("refresh over 1000 lines: %.2f ms each (%d rounds)\n",
                static_cast<double>(t.nsecsElapsed()) / 1e6 / rounds, rounds);
    w->_close();
    // Lets pending events of the closed window run while its parent and the log text still exist.
    spin(50);
    LogsWindow::set_source({});
}

// A report as a desk with a wrong server address and a paused printer would get it.
agent::diagnosis::Report sample_report() {
    using agent::diagnosis::Level;
    agent::diagnosis::Report r;
    // One failure, one warning and otherwise ok, so the picture shows how the levels differ. Only
    // the failure and the warning carry advice, and only two entries have extra lines below them.
    r.checks = {
        {"settings.file",
         "Arquivo de configurações",
         Level::ok,
         "encontrado e legível: /home/balcao/.config/Quorvel/printer_config.json",
         "",
         {},
         -1},
        {"settings.server",
         "Servidor",
         Level::ok,
         "ambiente Personalizado, wss://filas.exemplo.invalid/ws/printer",
         "",
         {},
         -1},
        {"settings.token", "Token de acesso", Level::ok, "configurado", "", {}, -1},
        {"settings.startup",
         "Iniciar com o sistema",
         Level::ok,
         "ligado, e a entrada existe",
         "",
         {},
         -1},
        {"net.resolve",
         "Resolução de nomes",
         Level::failure,
         "o nome filas.exemplo.invalid não foi encontrado (Host not found)",
         "confira o endereço do servidor nas configurações e a conexão desta máquina com a "
         "internet.",
         {},
         12},
        {"spooler.service", "Spooler de impressão", Level::ok, "CUPS respondeu", "", {}, 4},
        {"spooler.printer", "Impressora configurada", Level::ok, "'recibo' existe", "", {}, -1},
        {"spooler.state",
         "Estado da impressora",
         Level::warning,
         "em pausa",
         "retome a impressora nas configurações de impressão do sistema.",
         {"motivos: paused"},
         -1},
        {"spooler.queue", "Fila de impressão", Level::ok, "vazia", "", {}, -1},
        {"agent.info",
         "Este agente",
         Level::ok,
         "versão 2, Linux 6.1.0 x86_64; nenhum erro recente no log",
         "",
         {"programa: /usr/bin/quorvel-printer-agent",
          "pasta de configurações: /home/balcao/.config/Quorvel",
          "log: /home/balcao/.config/Quorvel/printer_agent.log"},
         -1},
    };
    return r;
}

void render_diagnosis_window(const QString& dir) {
    // The lock, the condition and the flag are used by the diagnosis through references, so they
    // are declared before the window and must outlive its work.
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    DiagnosisWindow::Work work;
    // Holds the diagnosis back until the first picture has been taken. The window has to run it
    // outside the GUI thread: on that thread the wait would never end, because `release` is set
    // further down in this function.
    work.diagnose = [&](bool) {
        std::unique_lock lock(m);
        // The predicate covers a release that came before the wait began, as well as a spurious
        // wake-up.
        cv.wait(lock, [&] { return release; });
        return sample_report();
    };
    // Does nothing, so a run writes only pictures.
    work.save_bundle = [](const std::filesystem::path&, const agent::diagnosis::Report&) {};
    auto* w = new DiagnosisWindow(work);
    spin(300);
    save(w->grab().toImage(), dir + "/diagnosis_window_running.png");
    {
        // The inner block gives up the lock before notify_all(), so the woken thread can take it
        // at once.
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    // Waits with events running, so the window stays alive and painted until it has taken in the
    // report.
    while (w->busy()) {
        spin(50);
    }
    spin(300);
    save(w->grab().toImage(), dir + "/diagnosis_window.png");
    // Taller than the 800 pixel screen of the suggested command. That does no harm, since grab()
    // paints the widget into an image and does not read the screen.
    w->resize(w->width(), 1400);
    spin(300);
    save(w->grab().toImage(), dir + "/diagnosis_window_whole.png");
    // The window was created without a parent, so nothing else deletes it.
    delete w;
}

}  // namespace

// The agent's own balloon, placed under an icon at the top right of the screen as trayer puts
// it, once with a short message and once with one long enough to wrap; the screen's top right
// corner is saved.
void render_balloon(const QString& dir) {
    Balloon balloon;
    QScreen* screen = QGuiApplication::primaryScreen();
    const QRect area = screen->geometry();
    // QRect::right() is the last column inside the rectangle. On a screen 1280 wide it is 1279, so
    // the icon covers columns 1249 to 1272.
    const QRect icon(area.right() - 30, 4, 24, 24);
    const auto shot = [&](const QString& name) {
        spin(300);
        // Reads the screen itself, unlike the grab() calls above, so the picture also shows where
        // the balloon was placed. With a right edge of 1279 it starts at 680, and its 600 columns
        // end exactly at that edge.
        save(screen->grabWindow(0, area.right() - 599, 0, 600, 200).toImage(), dir + name);
    };
    balloon.show_message(QStringLiteral("Falha na Impressão"),
                         QStringLiteral("Ticket A042: Impressora não disponível: impressora em "
                                        "pausa"),
                         icon);
    shot(QStringLiteral("/balloon_short.png"));
    // The same balloon is used again, so this also shows it changing from the short text to a
    // longer one with a line break of its own.
    balloon.show_message(QStringLiteral("Impressão de Teste"),
                         QStringLiteral("Impressora não processou o job. Verifique se a "
                                        "impressora está ligada, com papel e conectada, e tente "
                                        "novamente.\nFila: recibo"),
                         icon);
    shot(QStringLiteral("/balloon_long.png"));
}

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const QString dir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("renders");
    // Saving an image does not create folders, so the whole path is made first.
    QDir().mkpath(dir);
    for (const FontSpec* face : {&F_HERO, &F_SUB, &F_BTN_LG, &F_BTN_SM, &F_MONO}) {
        // QFontInfo describes the font the system really chose, not the one asked for, so a
        // missing family shows up in the printed line as a different name.
        const QFontInfo info(font(*face));
        std::printf("font %s %dpt -> %s %dpx\n", std::string(face->family).c_str(), face->points,
                    qPrintable(info.family()), info.pixelSize());
    }
    render_buttons(dir);
    render_logs_window(dir);
    render_diagnosis_window(dir);
    render_balloon(dir);
    return 0;
}
