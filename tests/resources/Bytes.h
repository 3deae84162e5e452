// Reading the little-endian binary structures of Windows resources.
#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

inline Bytes ReadFile(const char* path)
{
    // Binary mode keeps line-end translation from altering the bytes on platforms that do it.
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error(std::string("cannot open ") + path);
    // Stream buffer iterators take every byte, whereas formatted input would skip those that look
    // like white space. An empty file gives an empty vector.
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void Need(const Bytes& data, std::size_t offset, std::size_t size)
{
    // Compares with the space left instead of adding offset and size, whose sum could wrap around.
    // With 744 bytes, offset 740 and size 8, 8 > 4 throws; size 0 at the very end passes.
    if (offset > data.size() || size > data.size() - offset)
        throw std::out_of_range("structure runs past the end of the data");
}

inline std::uint8_t U8(const Bytes& data, std::size_t offset)
{
    Need(data, offset, 1);
    return data[offset];
}

inline std::uint16_t U16(const Bytes& data, std::size_t offset)
{
    Need(data, offset, 2);
    // The low byte comes first: E8 02 gives 0x02E8, which is 744.
    return static_cast<std::uint16_t>(data[offset] | data[offset + 1] << 8);
}

inline std::uint32_t U32(const Bytes& data, std::size_t offset)
{
    // The upper half is widened to unsigned before the shift, as shifting it as an int could
    // overflow from 0x8000 up.
    return static_cast<std::uint32_t>(U16(data, offset)) |
           static_cast<std::uint32_t>(U16(data, offset + 2)) << 16;
}

inline Bytes Slice(const Bytes& data, std::size_t offset, std::size_t size)
{
    // Must precede the iterator arithmetic, which is undefined beyond the end. The result is a
    // copy and may outlive data.
    Need(data, offset, size);
    const auto begin = data.begin() + static_cast<std::ptrdiff_t>(offset);
    return Bytes(begin, begin + static_cast<std::ptrdiff_t>(size));
}

// A null-terminated UTF-16 text of ASCII characters; offset moves past its null.
inline std::string Utf16z(const Bytes& data, std::size_t& offset)
{
    std::string text;
    // A text without its null ends in the out_of_range of U16. An empty text still moves offset by
    // 2.
    for (std::uint16_t c = U16(data, offset); c != 0; c = U16(data, offset)) {
        if (c > 0x7F)
            throw std::runtime_error("non-ASCII character in a resource text");
        text += static_cast<char>(c);
        offset += 2;
    }
    offset += 2;
    return text;
}

inline std::size_t Align4(std::size_t offset)
{
    // Rounds up to a multiple of 4: 5 becomes 8, and 8 stays 8.
    return (offset + 3) & ~std::size_t{3};
}

// The standard 16-colour Windows palette as the icon stores it: blue, green,
// red, reserved.
inline Bytes StandardPalette()
{
    return {0x00, 0x00, 0x00, 0, 0x00, 0x00, 0x80, 0, 0x00, 0x80, 0x00, 0, 0x00, 0x80, 0x80, 0,
            0x80, 0x00, 0x00, 0, 0x80, 0x00, 0x80, 0, 0x80, 0x80, 0x00, 0, 0xC0, 0xC0, 0xC0, 0,
            0x80, 0x80, 0x80, 0, 0x00, 0x00, 0xFF, 0, 0x00, 0xFF, 0x00, 0, 0x00, 0xFF, 0xFF, 0,
            0xFF, 0x00, 0x00, 0, 0xFF, 0x00, 0xFF, 0, 0xFF, 0xFF, 0x00, 0, 0xFF, 0xFF, 0xFF, 0};
}
