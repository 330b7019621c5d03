// The shared look: the images folder, the rounded rectangle, cards, and both painted buttons
// driven through pointer events and read back from their pixels.
#include "ui/widgets.h"

#include "support/temp_dir.h"
#include "ui/icon_image.h"
#include "ui/style.h"

#include <QApplication>
#include <QEnterEvent>
#include <QImage>
#include <QKeyEvent>
#include <QLayout>
#include <QMouseEvent>
#include <gtest/gtest.h>

#include <filesystem>

namespace agent::ui {
namespace {

namespace fs = std::filesystem;

// --- the images folder ---------------------------------------------------------------------

struct BaseDirRow {
    const char* name;
    std::vector<const char*> files;  // relative to the prefix
    const char* expected;            // relative to the prefix
};

void PrintTo(const BaseDirRow& row, std::ostream* os) {
    *os << row.name;
}

class BaseDir : public testing::TestWithParam<BaseDirRow> {};

TEST_P(BaseDir, FindsTheImagesBesideTheProgramOrInItsSharedFolder) {
    test::TempDir prefix;
    fs::create_directories(prefix / "bin");
    for (const char* f : GetParam().files) {
        fs::create_directories((prefix.path() / f).parent_path());
        test::write_file(prefix.path() / f, "png");
    }
    EXPECT_EQ(base_dir_for(prefix / "bin"),
              (prefix.path() / GetParam().expected).lexically_normal());
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, BaseDir,
    testing::Values(BaseDirRow{"build_tree", {"bin/tray_icon.png", "bin/logo.png"}, "bin"},
                    BaseDirRow{"windows_install_logo_only", {"bin/logo.png"}, "bin"},
                    BaseDirRow{"linux_package",
                               {"share/quorvel-printer-agent/tray_icon.png",
                                "share/quorvel-printer-agent/logo.png"},
                               "share/quorvel-printer-agent"},
                    BaseDirRow{"beside_wins_over_shared",
                               {"bin/tray_icon.png", "share/quorvel-printer-agent/tray_icon.png"},
                               "bin"},
                    BaseDirRow{"shared_folder_of_another_program", {"share/other/logo.png"}, "bin"},
                    BaseDirRow{"no_images_anywhere", {}, "bin"}),
    [](const auto& row) { return std::string(row.param.name); });

// --- the rounded rectangle -------------------------------------------------------------------

TEST(RoundedRect, PointsOfTheOutlineButtonOf142By26) {
    const auto pts = rr_points(1, 1, 141, 25, 6);
    const QPointF expected[12] = {{7, 1},    {135, 1}, {141, 1}, {141, 7}, {141, 19}, {141, 25},
                                  {135, 25}, {7, 25},  {1, 25},  {1, 19},  {1, 7},    {1, 1}};
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(pts[static_cast<std::size_t>(i)], expected[i]) << "point " << i + 1;
    }
}

TEST(RoundedRect, SidesAreStraightAndCornersRound) {
    const QPainterPath path = rr_path(1, 1, 141, 25, 6);
    const QRectF bounds = path.boundingRect();
    EXPECT_DOUBLE_EQ(bounds.left(), 1);
    EXPECT_DOUBLE_EQ(bounds.top(), 1);
    EXPECT_DOUBLE_EQ(bounds.right(), 141);
    EXPECT_DOUBLE_EQ(bounds.bottom(), 25);
    // Each side is straight from the middle of its corner's first edge to the next: along the
    // top from x = 4 to 138, along the left from y = 4 to 22.
    for (const double x : {4.2, 40.0, 71.0, 137.8}) {
        EXPECT_TRUE(path.contains(QPointF(x, 1.02))) << x;
        EXPECT_FALSE(path.contains(QPointF(x, 0.98))) << x;
        EXPECT_TRUE(path.contains(QPointF(x, 24.98))) << x;
        EXPECT_FALSE(path.contains(QPointF(x, 25.02))) << x;
    }
    for (const double y : {4.2, 13.0, 21.8}) {
        EXPECT_TRUE(path.contains(QPointF(1.02, y))) << y;
        EXPECT_FALSE(path.contains(QPointF(0.98, y))) << y;
        EXPECT_TRUE(path.contains(QPointF(140.98, y))) << y;
        EXPECT_FALSE(path.contains(QPointF(141.02, y))) << y;
    }
    // The corner points themselves are cut off; the curve runs between (x ± 3, edge).
    for (const QPointF corner :
         {QPointF(1.3, 1.3), QPointF(140.7, 1.3), QPointF(140.7, 24.7), QPointF(1.3, 24.7)}) {
        EXPECT_FALSE(path.contains(corner)) << corner.x() << "," << corner.y();
    }
    // The corner curve from (1, 4) to (4, 1) with control (1, 1) passes through (1.75, 1.75).
    EXPECT_TRUE(path.contains(QPointF(1.8, 1.8)));
    EXPECT_FALSE(path.contains(QPointF(1.7, 1.7)));
}

// --- cards and backgrounds -------------------------------------------------------------------

TEST(Card, ShadowShowsTwoPixelsRightAndBelow) {
    QWidget window;
    auto [outer, inner] = _card_frames(&window);
    outer->setGeometry(0, 0, 200, 100);
    outer->layout()->activate();
    ASSERT_EQ(inner->geometry(), QRect(0, 0, 198, 98));
    const QImage img = outer->grab().toImage();
    EXPECT_EQ(img.pixelColor(0, 0), QColor("#ffffff"));
    EXPECT_EQ(img.pixelColor(197, 97), QColor("#ffffff"));
    EXPECT_EQ(img.pixelColor(198, 50), QColor("#c8d2e8"));
    EXPECT_EQ(img.pixelColor(199, 0), QColor("#c8d2e8"));
    EXPECT_EQ(img.pixelColor(100, 99), QColor("#c8d2e8"));
    EXPECT_EQ(img.pixelColor(0, 98), QColor("#c8d2e8"));
}

TEST(SafeBg, TheBackgroundThatShowsBehindTheWidget) {
    EXPECT_EQ(_safe_bg(nullptr), "#f0f2f8");
    QWidget window;
    window.setAttribute(Qt::WA_TranslucentBackground);  // a window that paints no background
    auto* bare = new QWidget(&window);
    EXPECT_EQ(_safe_bg(bare), "#f0f2f8");
    EXPECT_EQ(_safe_bg(&window), "#f0f2f8");
    auto [outer, inner] = _card_frames(&window);
    EXPECT_EQ(_safe_bg(outer), "#c8d2e8");
    EXPECT_EQ(_safe_bg(inner), "#ffffff");
    auto* row = new QWidget(inner);  // a plain container in the card shows the card
    EXPECT_EQ(_safe_bg(row), "#ffffff");
}

// --- buttons ---------------------------------------------------------------------------------

void enter(QWidget* w) {
    const QPointF at(5, 5);
    QEnterEvent e(at, at, w->mapToGlobal(at));
    QApplication::sendEvent(w, &e);
}

void leave(QWidget* w) {
    QEvent e(QEvent::Leave);
    QApplication::sendEvent(w, &e);
}

void mouse(QWidget* w, QEvent::Type type, QPoint at) {
    const Qt::MouseButtons held =
        type == QEvent::MouseButtonPress ? Qt::MouseButtons(Qt::LeftButton) : Qt::NoButton;
    QMouseEvent e(type, QPointF(at), w->mapToGlobal(QPointF(at)), Qt::LeftButton, held,
                  Qt::NoModifier);
    QApplication::sendEvent(w, &e);
}

void click(QWidget* w) {
    mouse(w, QEvent::MouseButtonPress, QPoint(8, 8));
    mouse(w, QEvent::MouseButtonRelease, QPoint(8, 8));
}

// Face (inside, left of the caption), border (left side) and the canvas corner.
struct Pixels {
    QColor face;
    QColor border;
    QColor corner;
};

Pixels pixels(QWidget* b) {
    const QImage img = b->grab().toImage();
    const int mid = b->height() / 2;
    return {img.pixelColor(3, mid), img.pixelColor(1, mid), img.pixelColor(0, 0)};
}

// Whether any pixel of the caption area has `c` (the caption is drawn in it).
bool caption_has(QWidget* b, const QColor& c) {
    const QImage img = b->grab().toImage();
    for (int y = 4; y < b->height() - 4; ++y) {
        for (int x = 5; x < b->width() - 5; ++x) {
            if (img.pixelColor(x, y) == c) {
                return true;
            }
        }
    }
    return false;
}

TEST(FilledButton, HoverAndReleaseToActWithoutPressedLook) {
    QWidget window;
    auto [outer, card] = _card_frames(&window);
    int clicks = 0;
    Btn b(card, QStringLiteral("Copiar Logs"), {.cmd = [&] { ++clicks; }});
    EXPECT_EQ(b.size(), QSize(110, 34));
    EXPECT_EQ(b.cursor().shape(), Qt::PointingHandCursor);
    EXPECT_EQ(b.focusPolicy(), Qt::TabFocus) << "Tab reaches it, a click does not focus it";
    Pixels p = pixels(&b);
    EXPECT_EQ(p.face, QColor("#334398"));
    EXPECT_EQ(p.border, QColor("#334398"));
    EXPECT_EQ(p.corner, QColor("#ffffff")) << "the canvas takes the card's background";
    EXPECT_TRUE(caption_has(&b, QColor("#ffffff")));

    enter(&b);
    EXPECT_EQ(pixels(&b).face, QColor("#243080"));
    leave(&b);
    EXPECT_EQ(pixels(&b).face, QColor("#334398"));

    enter(&b);
    mouse(&b, QEvent::MouseButtonPress, QPoint(8, 8));
    EXPECT_EQ(pixels(&b).face, QColor("#243080")) << "no pressed look";
    EXPECT_EQ(clicks, 0) << "nothing happens on the press";
    mouse(&b, QEvent::MouseButtonRelease, QPoint(8, 8));
    EXPECT_EQ(clicks, 1);
    EXPECT_EQ(pixels(&b).face, QColor("#334398")) << "at rest after a click, pointer still over";
    leave(&b);
    enter(&b);
    EXPECT_EQ(pixels(&b).face, QColor("#243080"));

    // A press dragged off the button and released elsewhere does not act.
    mouse(&b, QEvent::MouseButtonPress, QPoint(8, 8));
    mouse(&b, QEvent::MouseButtonRelease, QPoint(300, 8));
    EXPECT_EQ(clicks, 1);
}

TEST(FilledButton, OptionsAndAParentWithoutBackground) {
    QWidget window;
    window.setAttribute(Qt::WA_TranslucentBackground);
    Btn b(&window, QStringLiteral("Salvar"),
          {.bg = QColor("#16a34a"),
           .hv = QColor("#15803d"),
           .fg = QColor("#000000"),
           .w = 130,
           .h = 40});
    EXPECT_EQ(b.size(), QSize(130, 40));
    Pixels p = pixels(&b);
    EXPECT_EQ(p.corner, QColor("#f0f2f8"));
    EXPECT_EQ(p.face, QColor("#16a34a"));
    EXPECT_TRUE(caption_has(&b, QColor("#000000")));
    Btn no_action(nullptr, QStringLiteral("Sem ação"));
    EXPECT_EQ(pixels(&no_action).corner, QColor("#f0f2f8"));
    click(&no_action);  // no command: nothing to run, nothing breaks
}

TEST(OutlineButton, StatesThroughThePointerAndEnabling) {
    QWidget window;
    auto [outer, card] = _card_frames(&window);
    int clicks = 0;
    OBtn b(card, QStringLiteral("Limpar"), {.cmd = [&] { ++clicks; }, .color = QColor("#dc2626")});
    EXPECT_EQ(b.size(), QSize(110, 32));
    const QColor red("#dc2626"), white("#ffffff"), grey("#94a3b8"), grey_face("#f1f5f9");
    auto look = [&] {
        const Pixels p = pixels(&b);
        return std::tuple(p.face, p.border);
    };
    EXPECT_EQ(look(), std::tuple(white, red));
    EXPECT_TRUE(caption_has(&b, red));
    enter(&b);
    EXPECT_EQ(look(), std::tuple(red, red));
    EXPECT_TRUE(caption_has(&b, white));
    click(&b);
    EXPECT_EQ(clicks, 1);
    EXPECT_EQ(look(), std::tuple(white, red)) << "at rest after a click";

    // Disabled under the pointer: grey, deaf to the pointer and to clicks, arrow pointer.
    enter(&b);
    b.set_enabled(false);
    EXPECT_EQ(look(), std::tuple(grey_face, grey));
    EXPECT_TRUE(caption_has(&b, grey));
    EXPECT_EQ(b.cursor().shape(), Qt::ArrowCursor);
    leave(&b);
    enter(&b);
    click(&b);
    EXPECT_EQ(clicks, 1);
    EXPECT_EQ(look(), std::tuple(grey_face, grey));
    b.set_text(QStringLiteral("Testando..."));
    EXPECT_EQ(b.text_value(), QStringLiteral("Testando..."));
    EXPECT_EQ(look(), std::tuple(grey_face, grey));

    // Re-enabled with the pointer still over it: at rest until it leaves and enters again.
    b.set_enabled(true);
    EXPECT_EQ(b.cursor().shape(), Qt::PointingHandCursor);
    EXPECT_EQ(look(), std::tuple(white, red));
    leave(&b);
    enter(&b);
    EXPECT_EQ(look(), std::tuple(red, red));
    click(&b);
    EXPECT_EQ(clicks, 2);
}

// --- the keyboard ---------------------------------------------------------------------------

void key(QWidget* w, int k) {
    QKeyEvent press(QEvent::KeyPress, k, Qt::NoModifier);
    QApplication::sendEvent(w, &press);
    QKeyEvent release(QEvent::KeyRelease, k, Qt::NoModifier);
    QApplication::sendEvent(w, &release);
}

// A card with a painted button and a check button, as the windows place them.
struct KeyboardCard {
    QWidget window;
    QWidget* card;
    OBtn* button;
    CheckButton* check;
    int clicks = 0;

    KeyboardCard() {
        window.resize(300, 120);
        auto [outer, inner] = _card_frames(&window);
        outer->setGeometry(0, 0, 300, 120);
        card = inner;
        button = new OBtn(card, QStringLiteral("Atualizar"), {.cmd = [this] { ++clicks; }});
        button->move(20, 20);
        check = new CheckButton(QStringLiteral("Mostrar token"), card);
        check->move(20, 80);
        new FocusRing(check);
        window.show();
        QApplication::setActiveWindow(&window);
    }

    // The pixel 2 to the left of `w`, mid-height, on the card (in the ring when shown).
    QColor beside(QWidget* w) {
        QCoreApplication::processEvents();
        const QPoint at = w->geometry().topLeft() + QPoint(-2, w->height() / 2);
        return card->grab().toImage().pixelColor(at);
    }
    QColor beside_button() { return beside(button); }
};

TEST(Keyboard, PaintedButtonsActOnSpaceAndEnterAndRingOnlyForKeyboardFocus) {
    KeyboardCard c;
    const QColor primary("#334398"), card("#ffffff");
    EXPECT_EQ(c.beside_button(), card);

    c.button->setFocus(Qt::MouseFocusReason);
    EXPECT_EQ(c.beside_button(), card) << "focus from the mouse: no ring";
    c.check->setFocus(Qt::MouseFocusReason);
    c.button->setFocus(Qt::TabFocusReason);
    EXPECT_EQ(c.beside_button(), primary) << "focus from Tab: the ring in C_PRIMARY";
    EXPECT_EQ(pixels(c.button).face, QColor("#ffffff")) << "the button itself keeps its look";

    key(c.button, Qt::Key_Space);
    key(c.button, Qt::Key_Return);
    key(c.button, Qt::Key_Enter);
    EXPECT_EQ(c.clicks, 3);

    c.check->setFocus(Qt::TabFocusReason);
    EXPECT_EQ(c.beside_button(), card) << "the ring goes with the focus";
    EXPECT_EQ(c.beside(c.check), primary);
    key(c.check, Qt::Key_Space);
    EXPECT_TRUE(c.check->isChecked());
    key(c.check, Qt::Key_Space);
    EXPECT_FALSE(c.check->isChecked());
    EXPECT_EQ(c.check->focusPolicy(), Qt::TabFocus);

    // Disabled (a test print running): keys do nothing.
    c.button->set_enabled(false);
    key(c.button, Qt::Key_Return);
    key(c.button, Qt::Key_Space);
    EXPECT_EQ(c.clicks, 3);
}

TEST(OutlineButton, CaptionCentredOn71And13In142By26) {
    OBtn b(nullptr, QStringLiteral("IIII"), {.w = 142, .h = 26});
    const QImage img = b.grab().toImage();
    const QColor face("#ffffff");
    int left = 1000, right = -1, top = 1000, bottom = -1;
    for (int y = 3; y < 23; ++y) {
        for (int x = 3; x < 139; ++x) {
            if (img.pixelColor(x, y) != face) {
                left = std::min(left, x);
                right = std::max(right, x);
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
        }
    }
    ASSERT_GE(right, left) << "no caption drawn";
    EXPECT_NEAR((left + right + 1) / 2.0, 71.0, 1.0);
    // Capital letters sit about the middle of the font's line box.
    EXPECT_NEAR((top + bottom + 1) / 2.0, 13.0, 1.5);
}

// --- images for scaled screens ----------------------------------------------------------------

TEST(PixelRatio, ImagesAreResampledForTheScreenAndKeepTheirLogicalSize) {
    QImage source(300, 150, QImage::Format_ARGB32);
    for (int y = 0; y < source.height(); ++y) {
        for (int x = 0; x < source.width(); ++x) {
            source.setPixelColor(x, y, QColor(x % 256, y, (x * y) % 256, 255));
        }
    }
    for (const qreal dpr : {1.0, 1.5, 2.0}) {
        const QPixmap p = lanczos_pixmap(source, 72, 36, dpr);
        const QSize device(qRound(72 * dpr), qRound(36 * dpr));
        EXPECT_EQ(p.size(), device) << dpr;
        EXPECT_EQ(p.devicePixelRatio(), dpr);
        EXPECT_EQ(p.deviceIndependentSize(), QSizeF(72, 36));
        EXPECT_EQ(p.toImage().convertToFormat(QImage::Format_ARGB32),
                  lanczos_resize(source, device.width(), device.height()))
            << "resampled once, straight to the device size";
    }

    const fs::path assets = fs::path(TEST_DATA_DIR) / ".." / "assets";
    const QIcon tray = tray_icon(assets, 1.5);
    EXPECT_EQ(tray.availableSizes(), (QList<QSize>{QSize(64, 64), QSize(96, 96)}));
    EXPECT_EQ(tray_icon(assets, 1.0).availableSizes(), QList<QSize>{QSize(64, 64)});
    EXPECT_EQ(tray.pixmap(QSize(64, 64)).toImage().convertToFormat(QImage::Format_ARGB32),
              _load_tray_icon(assets))
        << "the plain screen's image is the one it always was";

    // No file: the circle drawn at 128 pixels, not the 64-pixel one scaled up.
    test::TempDir empty;
    const QImage drawn = tray_icon(empty.path(), 2.0)
                             .pixmap(QSize(128, 128))
                             .toImage()
                             .convertToFormat(QImage::Format_ARGB32);
    ASSERT_EQ(drawn.size(), QSize(128, 128));
    EXPECT_EQ(drawn.pixelColor(64, 64), QColor("#334398"));
    EXPECT_EQ(drawn.pixelColor(64, 6).alpha(), 0);
    EXPECT_EQ(drawn.pixelColor(64, 7), QColor("#1e293b")) << "outline 4 px wide at 2x";
    EXPECT_EQ(drawn.pixelColor(64, 10), QColor("#1e293b"));
    EXPECT_EQ(drawn.pixelColor(64, 11), QColor("#334398"));
}

}  // namespace
}  // namespace agent::ui
