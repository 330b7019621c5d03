// The tray icon on a real X display with a system tray: Xvfb and trayer, started here.
#include "support/gui_wait.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/x_server.h"
#include "ui/balloon.h"
#include "ui/tray.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMouseEvent>
#include <QSystemTrayIcon>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

namespace {

using namespace std::chrono_literals;
using agent::test::Process;
using agent::test::scaled;
using agent::test::wait_until;

QAction* find_action(QSystemTrayIcon* icon, const QString& text) {
    for (QAction* a : icon->contextMenu()->actions()) {
        if (a->text() == text) {
            return a;
        }
    }
    return nullptr;
}

std::filesystem::path assets() {
    return std::filesystem::path(TEST_DATA_DIR) / ".." / "assets";
}

TEST(TrayOnX, ShowsItsTooltipAndRunsTheDefaultActionOnTheTrayThread) {
    ASSERT_TRUE(wait_until([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, scaled(15s)))
        << "no system tray on the display";
    std::atomic<int> opened{0};
    std::atomic<int> reconnects{0};
    std::thread::id action_thread;
    agent::ui::TrayIcon tray(
        [&] {
            action_thread = std::this_thread::get_id();
            ++opened;
        },
        [&] { ++reconnects; });
    tray.set_status("connecting");  // stored only: the first tooltip is "Impressão" all the same
    std::thread tray_thread([&] { tray.start(assets()); });
    ASSERT_TRUE(wait_until(
        [&] { return tray.icon_exists() && tray.qt_icon() && tray.qt_icon()->isVisible(); },
        scaled(10s)));
    QSystemTrayIcon* icon = tray.qt_icon();
    EXPECT_EQ(icon->toolTip(), QStringLiteral("Impressão"));
    EXPECT_TRUE(wait_until([&] { return !icon->geometry().isEmpty(); }, scaled(10s)))
        << "the icon was not embedded in the tray";

    tray.set_status("connected");
    tray.set_printer_status(true, "EPSON TM-T20II");
    EXPECT_TRUE(wait_until(
        [&] {
            return icon->toolTip() == QStringLiteral("Impressão — Conectado · impressora pronta");
        },
        scaled(5s)))
        << icon->toolTip().toStdString();
    EXPECT_EQ(tray.tooltip(), "Impressão — Conectado · impressora pronta");
    EXPECT_EQ(icon->contextMenu()->actions().at(0)->text(), QStringLiteral("Status: Conectado"));
    EXPECT_FALSE(icon->contextMenu()->actions().at(0)->isEnabled());

    emit icon->activated(QSystemTrayIcon::Trigger);
    EXPECT_TRUE(wait_until([&] { return opened == 1; }, scaled(5s)));
    EXPECT_EQ(action_thread, tray_thread.get_id());
    find_action(icon, QStringLiteral("Reconectar"))->trigger();
    EXPECT_TRUE(wait_until([&] { return reconnects == 1; }, scaled(5s)));

    agent::test::LogCapture logs;
    tray.notify("Impressão de Teste", "Impressão de teste realizada com sucesso!");
    wait_until([] { return false; }, 200ms);

    // "Sair" without an exit callback still ends the loop and removes the icon.
    find_action(icon, QStringLiteral("Sair"))->trigger();
    EXPECT_TRUE(wait_until([&] { return !tray.icon_exists(); }, scaled(5s)));
    tray_thread.join();
    EXPECT_EQ(logs.count("Notificação balloon falhou"),
              QSystemTrayIcon::supportsMessages() ? 0u : 1u);
}

TEST(TrayOnX, StopAfterTheGuiLoopHasEndedStillRemovesTheIcon) {
    ASSERT_TRUE(wait_until([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, scaled(15s)));
    agent::ui::TrayIcon tray;
    std::thread tray_thread([&] { tray.start(assets()); });
    ASSERT_TRUE(wait_until([&] { return tray.icon_exists(); }, scaled(10s)));
    // Ctrl+C or SIGTERM: the GUI loop has ended, nothing posted to it runs any more; the exit
    // request then stops the tray on the main (GUI) thread.
    tray.stop();
    EXPECT_FALSE(tray.icon_exists());
    EXPECT_EQ(tray.qt_icon(), nullptr);
    tray_thread.join();
}

// Anonymous memory of this process in kB.
long anonymous_kb() {
    std::ifstream in("/proc/self/smaps_rollup");
    std::string key;
    while (in >> key) {
        if (key == "Anonymous:") {
            long kb = 0;
            in >> kb;
            return kb;
        }
        in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    return -1;
}

// A desk whose printer fails all day shows a balloon for every failed ticket: each one must cost
// nothing that stays. (Qt's own balloon on an X tray kept about 3 kB of pixmaps and icon data
// per message.)
TEST(TrayOnX, ManyBalloonsLeaveMemoryLevel) {
    ASSERT_TRUE(wait_until([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, scaled(15s)));
    agent::ui::TrayIcon tray;
    std::thread tray_thread([&] { tray.start(assets()); });
    ASSERT_TRUE(wait_until([&] { return tray.icon_exists() && tray.qt_icon(); }, scaled(10s)));
    ASSERT_TRUE(wait_until([&] { return !tray.qt_icon()->geometry().isEmpty(); }, scaled(10s)));
    const auto show = [&](int from, int count) {
        for (int n = from; n < from + count; ++n) {
            tray.notify("Falha na Impressão", "Ticket A" + std::to_string(n) +
                                                  ": Impressora não disponível: impressora "
                                                  "em pausa");
            wait_until([] { return false; }, 15ms);
        }
    };
    show(0, 100);  // the first balloons pay for fonts, the style and the display once
    const long before = anonymous_kb();
    show(100, 500);
    const long after = anonymous_kb();

    // One balloon, reused: it shows the last message, under the icon, and a click hides it.
    QSystemTrayIcon* icon = tray.qt_icon();
    ASSERT_TRUE(agent::ui::draws_own_balloons(*icon));
    agent::ui::Balloon* balloon = tray.balloon();
    ASSERT_NE(balloon, nullptr);
    EXPECT_TRUE(balloon->isVisible());
    EXPECT_EQ(balloon->title(), QStringLiteral("Falha na Impressão"));
    EXPECT_EQ(balloon->message(),
              QStringLiteral("Ticket A599: Impressora não disponível: impressora em pausa"));
    int balloons = 0;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        balloons += w->objectName() == QStringLiteral("balloon") ? 1 : 0;
    }
    EXPECT_EQ(balloons, 1);
    const QRect shown = balloon->frameGeometry();
    EXPECT_GE(shown.top(), icon->geometry().bottom()) << "the tray is at the top of the screen";
    EXPECT_NEAR(shown.right(), icon->geometry().right(), 8);
    const QPointF at(5, 5);
    QMouseEvent press(QEvent::MouseButtonPress, at, balloon->mapToGlobal(at), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(balloon, &press);
    EXPECT_FALSE(balloon->isVisible());
    tray.stop();
    tray_thread.join();
    ASSERT_GT(before, 0);
    EXPECT_LT(after - before, 300)
        << "anonymous memory " << before << " kB before 500 balloons, " << after << " kB after";
}

// Xvfb on a free display number, with trayer as its system tray.
class XDisplay {
public:
    XDisplay() : x_("1024x768x24") {
        ::setenv("DISPLAY", x_.display().c_str(), 1);
        trayer_ = std::make_unique<Process>(
            std::vector<std::string>{"/usr/bin/trayer", "--edge", "top", "--align", "right",
                                     "--widthtype", "request", "--height", "32"},
            std::map<std::string, std::string>{{"DISPLAY", x_.display()}});
    }
    ~XDisplay() {
        trayer_->send_signal(SIGTERM);
        trayer_->wait(5s);
    }

private:
    agent::test::XServer x_;
    std::unique_ptr<Process> trayer_;
};

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    if (testing::GTEST_FLAG(list_tests)) {
        return RUN_ALL_TESTS();
    }
    XDisplay display;
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    char runtime[] = "/tmp/agent-xdg-runtime-XXXXXX";
    const bool own_runtime = ::mkdtemp(runtime) != nullptr;
    if (own_runtime) {
        ::setenv("XDG_RUNTIME_DIR", runtime, 1);
    }
    int status = 0;
    {
        QApplication app(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
        status = RUN_ALL_TESTS();
    }
    if (own_runtime) {
        std::error_code ignored;
        std::filesystem::remove_all(runtime, ignored);
    }
    return status;
}
