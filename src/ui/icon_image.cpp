/*
 * Produces the tray icon's pixels at each size a screen needs, from a PNG or from a drawn circle.
 * Resizing works one axis at a time: `taps` computes the weights for an axis, and `lanczos_resize`
 * applies them along the rows, then along the columns. `read_tray_icon` reports a missing or
 * damaged file as a null image, which `tray_image` turns into the circle, so the icon functions
 * share one fallback. Nothing is kept between calls.
 */
#include "icon_image.h"

#include "base/logging.h"

#include <QImageReader>

#include <algorithm>
#include <cmath>
#include <vector>

namespace agent::ui {

namespace {

constexpr double LANCZOS_A = 3.0;

double sinc(double x) {
    // The formula would give 0 / 0 here, and that NaN would spread through the sum in `taps` to
    // every weight of the pixel; 1 is the limit.
    if (x == 0.0) {
        return 1.0;
    }
    const double px = M_PI * x;
    return std::sin(px) / px;
}

double lanczos(double x) {
    return std::abs(x) < LANCZOS_A ? sinc(x) * sinc(x / LANCZOS_A) : 0.0;
}

// Weights of the source samples that make up each destination sample along one axis.
struct Taps {
    // Source index that weights[0] belongs to; weights[k] goes with sample first + k.
    int first = 0;
    std::vector<double> weights;
};

// Shrinking 128 to 64 gives scale 2 and support 6: destination 10 has its centre at 21 and takes
// samples 15 to 27, and sample 20 is weighed at (20.5 - 21) / 2 = -0.25.
std::vector<Taps> taps(int source, int destination) {
    const double scale = static_cast<double>(source) / destination;
    const double support = LANCZOS_A * std::max(1.0, scale);
    // Shrinking widens the filter so that each source sample still counts; enlarging keeps it at
    // its natural width of 3 samples a side.
    const double filter_scale = std::max(1.0, scale);
    std::vector<Taps> out(static_cast<std::size_t>(destination));
    for (int d = 0; d < destination; ++d) {
        const double center = (d + 0.5) * scale;
        // The range is cut at the image's borders, so pixels near an edge have fewer weights.
        // Samples that rounding adds beyond the support get weight 0 from `lanczos`.
        const int lo = std::max(0, static_cast<int>(std::floor(center - support)));
        const int hi = std::min(source - 1, static_cast<int>(std::ceil(center + support)));
        Taps& t = out[static_cast<std::size_t>(d)];
        t.first = lo;
        double sum = 0.0;
        for (int s = lo; s <= hi; ++s) {
            const double w = lanczos((s + 0.5 - center) / filter_scale);
            t.weights.push_back(w);
            sum += w;
        }
        // Scales the weights to sum to 1, which keeps flat areas at their exact value even where
        // the range was cut at a border.
        for (double& w : t.weights) {
            w = sum != 0.0 ? w / sum : 0.0;
        }
    }
    return out;
}

}  // namespace

QImage _create_icon_image(const QColor& fill, int side) {
    QImage image(side, side, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    const QColor outline(QString::fromLatin1(OUTLINE_COLOR.data(), OUTLINE_COLOR.size()));
    // At 64: the box runs from pixel 4 to pixel 60 inclusive, centre 32, radius 28.5 to the
    // outer edge of the pixels on the box, 2 pixels of outline inside it. Other sides scale it.
    const double scale = static_cast<double>(side) / TRAY_ICON_SIZE;
    const double center = 32.0 * scale;
    const double outer = 28.5 * scale;
    const double inner = outer - 2.0 * scale;
    for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) {
            // At side 64, pixel (4, 32) is 28 from the centre, beyond 26.5 but within 28.5, so it
            // is outline; pixel (3, 32) is 29 away and stays transparent.
            const double d = std::hypot(x - center, y - center);
            if (d <= inner) {
                image.setPixelColor(x, y, fill);
            } else if (d <= outer) {
                image.setPixelColor(x, y, outline);
            }
        }
    }
    return image;
}

QImage lanczos_resize(const QImage& source, int width, int height) {
    // This format fixes four bytes per pixel with alpha last on any byte order, which the index
    // arithmetic and `acc[3]` below rely on.
    const QImage src = source.convertToFormat(QImage::Format_RGBA8888_Premultiplied);
    const int sw = src.width();
    const int sh = src.height();
    const auto xs = taps(sw, width);
    const auto ys = taps(sh, height);
    // Horizontal pass into doubles, then vertical into the result.
    std::vector<double> mid(static_cast<std::size_t>(width) * sh * 4, 0.0);
    // `mid` holds `width` columns by `sh` source rows. It stays unrounded and unclamped, so the
    // overshoot of the filter's negative lobes reaches the second pass intact.
    for (int y = 0; y < sh; ++y) {
        const uchar* row = src.constScanLine(y);
        for (int x = 0; x < width; ++x) {
            const Taps& t = xs[static_cast<std::size_t>(x)];
            double acc[4] = {0, 0, 0, 0};
            for (std::size_t k = 0; k < t.weights.size(); ++k) {
                const uchar* p = row + 4 * (t.first + static_cast<int>(k));
                for (int c = 0; c < 4; ++c) {
                    acc[c] += t.weights[k] * p[c];
                }
            }
            for (int c = 0; c < 4; ++c) {
                mid[(static_cast<std::size_t>(y) * width + x) * 4 + c] = acc[c];
            }
        }
    }
    QImage out(width, height, QImage::Format_RGBA8888_Premultiplied);
    for (int y = 0; y < height; ++y) {
        const Taps& t = ys[static_cast<std::size_t>(y)];
        uchar* row = out.scanLine(y);
        for (int x = 0; x < width; ++x) {
            double acc[4] = {0, 0, 0, 0};
            for (std::size_t k = 0; k < t.weights.size(); ++k) {
                const double* p =
                    &mid[(static_cast<std::size_t>(t.first + static_cast<int>(k)) * width + x) * 4];
                for (int c = 0; c < 4; ++c) {
                    acc[c] += t.weights[k] * p[c];
                }
            }
            // Negative weights can push sums outside 0 to 255. Alpha is clamped first because it
            // then caps the colours: premultiplied colour may not exceed alpha, so a colour of 104
            // under alpha 100 becomes 100.
            const double alpha = std::clamp(acc[3], 0.0, 255.0);
            for (int c = 0; c < 3; ++c) {
                row[4 * x + c] = static_cast<uchar>(std::lround(std::clamp(acc[c], 0.0, alpha)));
            }
            row[4 * x + 3] = static_cast<uchar>(std::lround(alpha));
        }
    }
    return out.convertToFormat(QImage::Format_ARGB32);
}

QPixmap lanczos_pixmap(const QImage& source, int width, int height, qreal dpr) {
    // 20 logical pixels at a `dpr` of 1.5 become 30 device pixels; the floor of 1 keeps a tiny
    // size from rounding to an empty image.
    const int w = std::max(1, static_cast<int>(std::lround(width * dpr)));
    const int h = std::max(1, static_cast<int>(std::lround(height * dpr)));
    QPixmap pixmap = QPixmap::fromImage(lanczos_resize(source, w, h));
    pixmap.setDevicePixelRatio(dpr);
    return pixmap;
}

std::vector<int> icon_sizes(int side, qreal dpr) {
    std::vector<int> sizes{side};
    const int scaled = static_cast<int>(std::lround(side * dpr));
    // Side 64 gives {64, 80} at 1.25 and just {64} at 1.0, so no size is listed twice; a result of
    // 0 or less is dropped.
    if (scaled != side && scaled > 0) {
        sizes.push_back(scaled);
    }
    return sizes;
}

namespace {

// tray_icon.png from `folder` as read, or a null image (after a warning when it is damaged).
QImage read_tray_icon(const std::filesystem::path& folder) {
    const std::filesystem::path path = folder / TRAY_ICON_FILE;
    std::error_code ec;
    // The error_code overload does not throw; a path that cannot be examined counts as absent and
    // gives the drawn icon without a warning.
    if (!std::filesystem::exists(path, ec)) {
        return {};
    }
    QImageReader reader(QString::fromStdString(path.string()));
    const QImage image = reader.read();
    if (image.isNull()) {
        base::logger(base::TRAY_LOGGER)
            ->warn("Não foi possível carregar o logo da bandeja: {}",
                   reader.errorString().toStdString());
        return {};
    }
    return image.convertToFormat(QImage::Format_ARGB32);
}

QImage tray_image(const QImage& source, int side) {
    if (source.isNull()) {
        return _create_icon_image(QColor(QString::fromLatin1(PRIMARY_COLOR.data())), side);
    }
    return lanczos_resize(source, side, side);
}

}  // namespace

QImage _load_tray_icon(const std::filesystem::path& folder) {
    return tray_image(read_tray_icon(folder), TRAY_ICON_SIZE);
}

QIcon tray_icon(const std::filesystem::path& folder, qreal dpr) {
    const QImage source = read_tray_icon(folder);
    QIcon icon;
    // A null source also goes through this loop, so the circle is drawn afresh at each size rather
    // than scaled from one bitmap.
    for (const int side : icon_sizes(TRAY_ICON_SIZE, dpr)) {
        icon.addPixmap(QPixmap::fromImage(tray_image(source, side)));
    }
    return icon;
}

}  // namespace agent::ui
