// Images for protocol mode: a generated test page, or a file's bytes.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "devsim/device.h"

namespace revoro::devsim {

// Pixels are one byte each, row by row, right behind the text header. A width or height of 0
// yields the header alone.
std::vector<uint8_t> MakeTestPage(uint32_t width, uint32_t height) {
    const std::string header = "P5\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    std::vector<uint8_t> page(header.begin(), header.end());
    page.reserve(header.size() + static_cast<size_t>(width) * height);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            uint8_t v;
            // Adding 4 to x, not taking 4 from width, keeps a page narrower than 4 from wrapping
            // around.
            if (x < 4 || y < 4 || x + 4 >= width || y + 4 >= height) {
                v = 0;  // border: a cropped or shifted page shows at once
            } else if (((x / 32) ^ (y / 32)) & 1) {
                // With width 850, x = 40 in the top row of squares gives 255 * 40 / 849 = 12.
                v = static_cast<uint8_t>(255u * x / (width > 1 ? width - 1 : 1));
            } else {
                v = static_cast<uint8_t>(255u - 255u * y / (height > 1 ? height - 1 : 1));
            }
            page.push_back(v);
        }
    }
    return page;
}

// When the open fails, out keeps its old content; after a read error it holds the bytes read so
// far.
bool LoadImageFile(const std::string& path, std::vector<uint8_t>& out, std::string& error) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    out.clear();
    uint8_t chunk[64 * 1024];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) out.insert(out.end(), chunk, chunk + n);
    // fread returns 0 at the end and on an error alike, so the stream is asked before fclose.
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) {
        error = path + ": read error";
        return false;
    }
    return true;
}

}  // namespace revoro::devsim
