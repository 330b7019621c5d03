#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "ui/icon_image.h"
#include "ui/tray.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace agent::ui {
namespace {

TEST(TrayTexts, StatusItemAndTooltip) {
    const struct {
        const char* status;
        std::optional<bool> ready;
        const char* printer;
        const char* item;
        const char* tooltip;
    } rows[] = {
        {"connected", true, "EPSON", "Status: Conectado",
         "Impressão — Conectado · impressora pronta"},
        {"connected", false, "EPSON", "Status: Conectado",
         "Impressão — Conectado · impressora offline"},
        {"connecting", std::nullopt, "EPSON", "Status: Conectando...", "Impressão — Conectando..."},
        {"disconnected", true, "", "Status: Desconectado", "Impressão — Desconectado"},
        {"reiniciando", std::nullopt, "", "Status: reiniciando", "Impressão — reiniciando"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(status_item_text(row.status), row.item);
        EXPECT_EQ(tooltip_text(row.status, row.ready, row.printer), row.tooltip);
    }
}

// The stop flag and the tray thread's wait share the queue's mutex: a stop that comes while
// the loop is about to wait is never lost (the exit would hang joining the tray thread).
TEST(TrayThread, AStopIsNeverLost) {
    const test::TempDir images;
    for (int round = 0; round < 3000; ++round) {
        auto* tray = new TrayIcon();
        auto done = std::make_shared<std::promise<void>>();
        auto ended = done->get_future();
        std::thread loop([tray, done, folder = images.path()] {
            tray->start(folder);
            done->set_value();
        });
        tray->stop();
        if (ended.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            loop.detach();  // the tray thread hangs: leave it and its icon behind
            FAIL() << "the tray thread missed the stop in round " << round;
        }
        loop.join();
        delete tray;
    }
}

TEST(TrayIconImage, DrawnCircle) {
    const QImage image = _create_icon_image(QColor("#334398"));
    ASSERT_EQ(image.size(), QSize(64, 64));
    for (const QPoint corner : {QPoint(0, 0), QPoint(63, 0), QPoint(0, 63), QPoint(63, 63),
                                QPoint(3, 32), QPoint(61, 32), QPoint(8, 8)}) {
        EXPECT_EQ(image.pixelColor(corner).alpha(), 0) << corner.x() << "," << corner.y();
    }
    EXPECT_EQ(image.pixelColor(32, 32), QColor("#334398"));
    EXPECT_EQ(image.pixelColor(20, 40), QColor("#334398"));
    // The outline ring: the outermost two pixels of the circle on each axis.
    for (const QPoint ring : {QPoint(32, 4), QPoint(32, 5), QPoint(4, 32), QPoint(60, 32),
                              QPoint(32, 60), QPoint(32, 59)}) {
        EXPECT_EQ(image.pixelColor(ring), QColor("#1e293b")) << ring.x() << "," << ring.y();
    }
    EXPECT_EQ(image.pixelColor(32, 6), QColor("#334398"));
}

TEST(TrayIconImage, LanczosKeepsFlatAreasAndTransparency) {
    QImage flat(256, 256, QImage::Format_ARGB32);
    flat.fill(QColor(51, 67, 152));
    const QImage small = lanczos_resize(flat, 64, 64);
    ASSERT_EQ(small.size(), QSize(64, 64));
    EXPECT_EQ(small.pixelColor(0, 0), QColor(51, 67, 152));
    EXPECT_EQ(small.pixelColor(40, 17), QColor(51, 67, 152));
    QImage half(128, 128, QImage::Format_ARGB32);
    half.fill(Qt::transparent);
    for (int y = 0; y < 128; ++y) {
        for (int x = 64; x < 128; ++x) {
            half.setPixelColor(x, y, Qt::white);
        }
    }
    const QImage down = lanczos_resize(half, 64, 64);
    EXPECT_EQ(down.pixelColor(5, 5).alpha(), 0);
    EXPECT_EQ(down.pixelColor(60, 5), QColor(Qt::white));
    // No dark fringe where white meets transparent: the colour stays white.
    const QColor edge = down.pixelColor(32, 10);
    EXPECT_GT(edge.alpha(), 0);
    EXPECT_EQ(edge.red(), 255);
}

TEST(TrayIconImage, FileMissingDamagedOrPresent) {
    test::TempDir tmp;
    test::LogCapture logs;
    EXPECT_EQ(_load_tray_icon(tmp.path()), _create_icon_image(QColor("#334398")));
    EXPECT_TRUE(logs.messages().empty());

    test::write_file(tmp / "tray_icon.png", "not a png");
    EXPECT_EQ(_load_tray_icon(tmp.path()), _create_icon_image(QColor("#334398")));
    ASSERT_EQ(logs.messages().size(), 1u);
    EXPECT_EQ(
        logs.messages()[0].rfind("WARNING tray: Não foi possível carregar o logo da bandeja: ", 0),
        0u);

    const QImage ours = _load_tray_icon(std::filesystem::path(TEST_DATA_DIR) / ".." / "assets");
    EXPECT_EQ(ours.size(), QSize(64, 64));
    EXPECT_NE(ours, _create_icon_image(QColor("#334398")));
    EXPECT_EQ(ours.pixelColor(0, 0).alpha(), 0);
}

}  // namespace
}  // namespace agent::ui
