// version.rc compiled by windres: the icon group MAINICON, its one icon and
// the version information, all in the language 1046, Portuguese (Brazil);
// and the version the program sets on its application object.
#include "Bytes.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <optional>

namespace {

// Reads a compiled resource file back into records and compares them with fixed values. ReadRes
// walks the file entry by entry and takes each type and name with ReadId; Find then picks an entry
// by its type number. For the version entry, ReadVersionNode builds a tree, which Keys and Text
// break down for comparison. Both readers carry a byte offset forward and round it up to a
// multiple of four between parts, so a part read with the wrong length shifts what follows it.
constexpr std::uint16_t kRtIcon = 3;
constexpr std::uint16_t kRtGroupIcon = 14;
constexpr std::uint16_t kRtVersion = 16;
constexpr std::uint16_t kPortugueseBrazil = 1046;

// A resource type or name: a number or a text.
struct Id {
    std::optional<std::uint16_t> number;
    std::string text;
    bool operator==(const Id& other) const { return number == other.number && text == other.text; }
};

struct Resource {
    Id type;
    Id name;
    std::uint16_t language = 0;
    Bytes data;
};

Id ReadId(const Bytes& res, std::size_t& offset)
{
    // The word 0xFFFF marks a number, held in the next word, and the pair takes four bytes.
    // Another first word is already the first character of a text, so Utf16z starts at this same
    // offset and has to move it past the end of the text.
    if (U16(res, offset) == 0xFFFF) {
        const std::uint16_t number = U16(res, offset + 2);
        offset += 4;
        return Id{number, {}};
    }
    return Id{std::nullopt, Utf16z(res, offset)};
}

// The resources of a .res file, without its leading empty entry.
std::vector<Resource> ReadRes(const Bytes& res)
{
    std::vector<Resource> resources;
    std::size_t offset = 0;
    while (offset < res.size()) {
        const std::uint32_t dataSize = U32(res, offset);
        const std::uint32_t headerSize = U32(res, offset + 4);
        std::size_t field = offset + 8;
        Resource resource;
        resource.type = ReadId(res, field);
        resource.name = ReadId(res, field);
        // Two numbers end at byte 16 of the entry, which needs no padding, and the language is at
        // 22. The number 14 with the name MAINICON ends at 8 + 4 + 18 = 30, so the rest starts at
        // 32 and the language is at 38.
        field = Align4(field);
        resource.language = U16(res, field + 6);  // after data version and memory flags
        resource.data = Slice(res, offset + headerSize, dataSize);
        // A text type has no number, which differs from 0, so only entries of the numeric type 0
        // are left out.
        if (resource.type.number != std::uint16_t{0})
            resources.push_back(resource);
        offset = Align4(offset + headerSize + dataSize);
    }
    return resources;
}

const Resource& Find(const std::vector<Resource>& resources, std::uint16_t type)
{
    for (const Resource& resource : resources) {
        if (resource.type.number == type)
            return resource;
    }
    throw std::runtime_error("resource type " + std::to_string(type) + " missing");
}

// One node of the version information: key, value and children.
struct VersionNode {
    std::string key;
    std::uint16_t type = 0;  // 1: text, 0: binary
    Bytes value;
    std::vector<VersionNode> children;
};

VersionNode ReadVersionNode(const Bytes& data, std::size_t start)
{
    const std::size_t length = U16(data, start);
    const std::size_t valueLength = U16(data, start + 2);
    VersionNode node;
    node.type = U16(data, start + 4);
    std::size_t offset = start + 6;
    node.key = Utf16z(data, offset);
    offset = Align4(offset);
    // The length of a text counts 16-bit characters, that of a binary value bytes: 8 means 16
    // bytes for type 1 and 8 bytes for type 0.
    const std::size_t valueBytes = node.type == 1 ? valueLength * 2 : valueLength;
    node.value = Slice(data, offset, valueBytes);
    offset = Align4(offset + valueBytes);
    // The node's length covers its children, so they fill what is left of it. In the root, the
    // header and key end at 6 + 32 = 38, the value runs from 40 to 92, and the first child starts
    // at 92.
    while (offset < start + length) {
        node.children.push_back(ReadVersionNode(data, offset));
        offset = Align4(offset + U16(data, offset));
    }
    return node;
}

std::string Text(const VersionNode& node)
{
    std::size_t offset = 0;
    return Utf16z(node.value, offset);
}

std::vector<std::string> Keys(const VersionNode& node)
{
    std::vector<std::string> keys;
    for (const VersionNode& child : node.children)
        keys.push_back(child.key);
    return keys;
}

class VersionResource : public testing::Test {
protected:
    std::vector<Resource> resources = ReadRes(ReadFile(TOVRIN_VERSION_RES));
};

TEST_F(VersionResource, HoldsTheIconGroupItsIconAndTheVersionInPortugueseBrazil)
{
    struct Expected {
        std::uint16_t type;
        Id name;
    };
    const Expected expected[] = {
        {kRtIcon, Id{1, {}}},
        {kRtGroupIcon, Id{std::nullopt, "MAINICON"}},
        {kRtVersion, Id{1, {}}},
    };
    // With three entries in all and one found below for each of three types, there is no room for
    // another.
    ASSERT_EQ(resources.size(), std::size(expected));
    for (const Expected& e : expected) {
        const Resource& resource = Find(resources, e.type);
        EXPECT_EQ(resource.name, e.name) << "type " << e.type;
        EXPECT_EQ(resource.language, kPortugueseBrazil) << "type " << e.type;
    }
}

TEST_F(VersionResource, IconIsTheImageOfMainIcon)
{
    const Bytes& group = Find(resources, kRtGroupIcon).data;
    ASSERT_EQ(group.size(), 6u + 14u);
    EXPECT_EQ(U16(group, 0), 0);   // reserved
    EXPECT_EQ(U16(group, 2), 1);   // icon
    EXPECT_EQ(U16(group, 4), 1);   // one member
    EXPECT_EQ(U8(group, 6), 32);   // width
    EXPECT_EQ(U8(group, 7), 32);   // height
    EXPECT_EQ(U8(group, 8), 16);   // colours
    EXPECT_EQ(U16(group, 10), 1);  // planes
    EXPECT_EQ(U16(group, 12), 4);  // bits per pixel
    // The image's bytes: 40 of header, 16 colours of 4, 32 * 32 / 2 = 512 of pixels and 32 * 32 /
    // 8 = 128 of mask.
    EXPECT_EQ(U32(group, 14), 744u);
    EXPECT_EQ(U16(group, 18), 1);  // icon resource 1

    const Bytes icon = ReadFile(TOVRIN_ICON_FILE);
    // An .ico file has the image's size at the same place, 14, but the image's file offset at 18,
    // where the group has the resource number.
    EXPECT_EQ(Find(resources, kRtIcon).data, Slice(icon, U32(icon, 18), U32(icon, 14)));
}

TEST_F(VersionResource, FixedPartIsVersion1000OfAnApplication)
{
    const VersionNode root = ReadVersionNode(Find(resources, kRtVersion).data, 0);
    EXPECT_EQ(root.key, "VS_VERSION_INFO");
    ASSERT_EQ(root.value.size(), 13u * 4u);
    struct Field {
        const char* name;
        std::uint32_t expected;
    };
    // The rows are in the order of the words. A version takes two words of two halves each:
    // 0x00010000 is 1 and 0, and the 0 after it is .0.0.
    const Field fields[] = {
        {"signature", 0xFEEF04BD},
        {"structure version", 0x00010000},
        {"file version 1.0", 0x00010000},
        {"file version .0.0", 0},
        {"product version 1.0", 0x00010000},
        {"product version .0.0", 0},
        {"flags mask", 0x3F},
        {"flags", 0},
        {"operating system: 32-bit Windows", 4},
        {"file type: application", 1},
        {"file subtype", 0},
        {"file date, high half", 0},
        {"file date, low half", 0},
    };
    for (std::size_t i = 0; i < std::size(fields); ++i)
        EXPECT_EQ(U32(root.value, i * 4), fields[i].expected) << fields[i].name;
}

TEST_F(VersionResource, StringTableHoldsOnlyTheFileVersion)
{
    const VersionNode root = ReadVersionNode(Find(resources, kRtVersion).data, 0);
    ASSERT_EQ(Keys(root), (std::vector<std::string>{"StringFileInfo", "VarFileInfo"}));

    const VersionNode& strings = root.children[0];
    // 0416 is 1046, the language, and 04E4 is 1252, the code page, both in hexadecimal; the
    // Translation value must name the same pair.
    ASSERT_EQ(Keys(strings), std::vector<std::string>{"041604E4"});
    const VersionNode& table = strings.children[0];
    ASSERT_EQ(Keys(table), std::vector<std::string>{"FileVersion"});
    EXPECT_EQ(table.children[0].type, 1);
    EXPECT_EQ(Text(table.children[0]), "1.0.0.0");
}

// The program's objects set the same version on the application object.
TEST(ApplicationVersion, IsTheProjectVersion)
{
    EXPECT_EQ(QCoreApplication::applicationVersion().toStdString(), "1.0.0.0");
}

TEST_F(VersionResource, TranslationIsPortugueseBrazilWithCodePage1252)
{
    const VersionNode root = ReadVersionNode(Find(resources, kRtVersion).data, 0);
    ASSERT_EQ(root.children.size(), 2u);
    const VersionNode& variables = root.children[1];
    ASSERT_EQ(Keys(variables), std::vector<std::string>{"Translation"});
    const Bytes& translation = variables.children[0].value;
    ASSERT_EQ(translation.size(), 4u);
    EXPECT_EQ(U16(translation, 0), 0x0416);
    EXPECT_EQ(U16(translation, 2), 0x04E4);
}

}  // namespace
