// What the receipt tests read back from a rendered image: the printed dots of a band of rows, and
// the QR codes zbarimg finds in a PNG file.
#pragma once

#include "receipt/png.h"
#include "support/process.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace agent::receipt {

// The box around the printed dots of rows [top, bottom), and how thick the strokes are.
struct Ink {
    int left = -1;
    int right = -1;  // one past the last printed column
    int top = -1;
    int bottom = -1;
    double stroke = 0;  // median length of a horizontal run of dots: the width of the stems

    bool empty() const { return left < 0; }
};

inline Ink ink_of(const Bitmap& image, int top, int bottom) {
    Ink ink;
    std::vector<int> runs;
    for (int y = std::max(top, 0); y < std::min(bottom, image.height); ++y) {
        for (int x = 0; x < image.width; ++x) {
            if (!image.at(x, y)) {
                continue;
            }
            if (!image.at(x - 1, y)) {
                runs.push_back(0);
            }
            ++runs.back();
            ink.left = ink.left < 0 ? x : std::min(ink.left, x);
            ink.right = std::max(ink.right, x + 1);
            ink.top = ink.top < 0 ? y : ink.top;
            ink.bottom = y + 1;
        }
    }
    if (!runs.empty()) {
        std::nth_element(runs.begin(), runs.begin() + static_cast<std::ptrdiff_t>(runs.size() / 2),
                         runs.end());
        ink.stroke = runs[runs.size() / 2];
    }
    return ink;
}

// The data of every QR code zbarimg reads in the file, one per line.
inline std::string zbar_read(const std::filesystem::path& png) {
    test::Process zbar({"/usr/bin/zbarimg", "--quiet", "--raw", png.string()}, {});
    zbar.wait(test::scaled(std::chrono::seconds(20)));
    return zbar.out();
}

}  // namespace agent::receipt
