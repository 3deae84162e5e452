// MAINICON.ico: one 32x32 image of 16 colours in the standard icon-image form.
#include "Bytes.h"

#include <gtest/gtest.h>

namespace {

constexpr std::size_t kDirectory = 6;
constexpr std::size_t kEntry = 16;
// The image starts right after the directory and its single entry, at 6 + 16 = 22.
constexpr std::size_t kImage = kDirectory + kEntry;
constexpr std::size_t kHeader = 40;
constexpr std::size_t kPalette = 16 * 4;
// Four bits a pixel put two pixels in a byte, 512 bytes in all. The mask has one bit a pixel, 128
// bytes. Rows of 16 and 4 bytes are already multiples of 4, so neither part has padding.
constexpr std::size_t kPixels = 32 * 32 / 2;
constexpr std::size_t kMask = 32 * 32 / 8;

struct Field {
    const char* name;
    std::size_t offset;
    int size;  // bytes: 1, 2 or 4
    std::uint32_t expected;
};

std::uint32_t Read(const Bytes& data, const Field& field)
{
    // Each width is widened to 32 bits so that one table can hold all fields. A size other than 1
    // or 2 is read as 4 bytes.
    switch (field.size) {
    case 1:
        return U8(data, field.offset);
    case 2:
        return U16(data, field.offset);
    default:
        return U32(data, field.offset);
    }
}

TEST(IconFile, HasOneImageOf744Bytes)
{
    const Bytes icon = ReadFile(TOVRIN_ICON_FILE);
    const Field fields[] = {
        {"directory: reserved", 0, 2, 0},
        {"directory: type icon", 2, 2, 1},
        {"directory: image count", 4, 2, 1},
        {"entry: width", 6, 1, 32},
        {"entry: height", 7, 1, 32},
        {"entry: colours", 8, 1, 16},
        {"entry: reserved", 9, 1, 0},
        {"entry: planes", 10, 2, 1},
        {"entry: bits per pixel", 12, 2, 4},
        {"entry: image bytes", 14, 4, 744},
        {"entry: image offset", 18, 4, kImage},
        {"header: size", kImage + 0, 4, kHeader},
        {"header: width", kImage + 4, 4, 32},
        {"header: height of pixels and mask", kImage + 8, 4, 64},
        {"header: planes", kImage + 12, 2, 1},
        {"header: bits per pixel", kImage + 14, 2, 4},
        {"header: uncompressed", kImage + 16, 4, 0},
        {"header: colours used (all 16)", kImage + 32, 4, 0},
    };
    for (const Field& field : fields)
        EXPECT_EQ(Read(icon, field), field.expected) << field.name;
    // Ties the layout constants to the size in the entry: 40 + 64 + 512 + 128 = 744.
    EXPECT_EQ(kHeader + kPalette + kPixels + kMask, 744u);
    // Nothing may follow the image: the file ends at 22 + 744 = 766 bytes.
    EXPECT_EQ(icon.size(), kImage + 744);
}

TEST(IconFile, HasTheStandardPaletteFromBlackToWhite)
{
    const Bytes palette = Slice(ReadFile(TOVRIN_ICON_FILE), kImage + kHeader, kPalette);
    EXPECT_EQ(palette, StandardPalette());
    EXPECT_EQ(Slice(palette, 0, 4), (Bytes{0x00, 0x00, 0x00, 0}));
    // The last entry, index 15, starts at byte 60 of the 64.
    EXPECT_EQ(Slice(palette, kPalette - 4, 4), (Bytes{0xFF, 0xFF, 0xFF, 0}));
}

// Rows are stored bottom row first; a mask bit of 1 is a transparent pixel,
// whose colour is black (index 0) so that it shows nothing.
TEST(IconFile, BackgroundIsTransparent)
{
    const Bytes icon = ReadFile(TOVRIN_ICON_FILE);
    const std::size_t pixels = kImage + kHeader + kPalette;
    const std::size_t mask = pixels + kPixels;
    const auto transparent = [&](int x, int y) {
        const auto row = static_cast<std::size_t>(31 - y);
        const auto column = static_cast<std::size_t>(x);
        // The leftmost pixel is the highest bit of its byte. For x = 10, y = 31 the row is 0, the
        // byte is 1 and the shift is 7 - 2 = 5.
        return (U8(icon, mask + row * 4 + column / 8) >> (7 - column % 8) & 1) != 0;
    };
    const auto colour = [&](int x, int y) {
        const auto row = static_cast<std::size_t>(31 - y);
        const auto column = static_cast<std::size_t>(x);
        // For x = 31, y = 0 the row is 31 and the byte 31 * 16 + 15 = 511, the last of the pixels.
        // The column is odd, so the low half of that byte holds the colour.
        const std::uint8_t pair = U8(icon, pixels + row * 16 + column / 2);
        return column % 2 == 0 ? pair >> 4 : pair & 0xF;
    };
    for (const auto& [x, y] : {std::pair{0, 0}, std::pair{31, 0}, std::pair{0, 31}, std::pair{31, 31}}) {
        EXPECT_TRUE(transparent(x, y)) << x << "," << y;
        EXPECT_EQ(colour(x, y), 0) << x << "," << y;
    }
    // The corners alone would also pass for a wholly transparent image. More than 341 of the 1024
    // pixels must be opaque, so the icon has to show something.
    int opaque = 0;
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x)
            opaque += transparent(x, y) ? 0 : 1;
    EXPECT_GT(opaque, 32 * 32 / 3);
}

}  // namespace
