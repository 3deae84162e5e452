/*
 * Checks GetVolumeInformationA against what statfs reports for the same path, and checks that a
 * failed call leaves the caller's buffers alone. Query fills its outputs with marker values before
 * each call, and ExpectUntouched looks for those markers afterwards. The parameterized tests need
 * only the root file system; the MountedVolume tests need prepared volumes and are skipped when
 * the environment variable naming their directory is not set.
 */
#include "Kernel32.h"
#include "SysUtils.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <sys/statfs.h>

namespace {

// Marker for outputs not written. A real serial could in principle equal it, so it is only used to
// show that nothing changed.
constexpr DWORD kUntouched = 0xDEADBEEF;

struct VolumeInfo {
    BOOL result = 0;
    // One byte more than MAX_PATH, for the terminating null.
    char label[MAX_PATH + 1] = "untouched";
    DWORD serial = kUntouched;
    DWORD maxComponent = kUntouched;
    DWORD flags = kUntouched;
};

// The query as the program makes it: the label into a buffer that holds any
// (or into labelSize bytes), no file-system name.
VolumeInfo Query(LPCSTR root, DWORD labelSize = MAX_PATH + 1)
{
    // A fresh struct for each call, so no result of an earlier query can pass for a new one.
    VolumeInfo info;
    info.result = GetVolumeInformationA(root, info.label, labelSize, &info.serial,
                                        &info.maxComponent, &info.flags, nullptr, 0);
    return info;
}

struct statfs StatFs(const char* path)
{
    struct statfs info {};
    // EXPECT rather than ASSERT, because ASSERT returns without a value and can't be used in a
    // function that returns one.
    EXPECT_EQ(::statfs(path, &info), 0) << path;
    return info;
}

void ExpectUntouched(const VolumeInfo& info)
{
    EXPECT_STREQ(info.label, "untouched");
    EXPECT_EQ(info.serial, kUntouched);
    EXPECT_EQ(info.maxComponent, kUntouched);
    EXPECT_EQ(info.flags, kUntouched);
}

class RootVolume : public testing::TestWithParam<const char*> {};

// Every drive root, and the null root, is the root file system.
TEST_P(RootVolume, IsTheRootFileSystem)
{
    // The expected values are read at run time, as they depend on the machine.
    const struct statfs expected = StatFs("/");
    const VolumeInfo info = Query(GetParam());
    ASSERT_NE(info.result, 0);
    // The serial is the first 32-bit word of the file system id; the cast keeps its bits when that
    // word is negative.
    EXPECT_EQ(info.serial, static_cast<DWORD>(expected.f_fsid.__val[0]));
    EXPECT_EQ(info.maxComponent, static_cast<DWORD>(expected.f_namelen));
    EXPECT_NE(info.flags & FILE_CASE_SENSITIVE_SEARCH, 0u);
}

// The letter and its case make no difference: each of these must give the values of "/".
INSTANTIATE_TEST_SUITE_P(Roots, RootVolume, testing::Values("C:\\", "c:\\", "D:\\", "/", nullptr));

class MissingVolume : public testing::TestWithParam<const char*> {};

TEST_P(MissingVolume, FailsAndWritesNothing)
{
    const VolumeInfo info = Query(GetParam());
    EXPECT_EQ(info.result, 0);
    ExpectUntouched(info);
}

// Covers a path that doesn't exist, with and without a drive letter, the empty string, and a path
// that exists but is a device and not a directory.
INSTANTIATE_TEST_SUITE_P(Roots, MissingVolume,
                         testing::Values("/no-such-volume", "C:\\no-such-volume\\", "",
                                         "/dev/null"));

TEST(VolumeQuery, AcceptsNullOutputs)
{
    // Each output is optional; a null pointer with size 0 must not make the call fail.
    EXPECT_NE(GetVolumeInformationA("C:\\", nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0), 0);
}

// Volumes made by mounted-volumes.sh under $TOVRIN_TEST_VOLUMES:
//   label11, label12: ext4 labelled "PALLUMO-C01" and "PALLUMO-C012";
//   cloudimg: ext4 labelled "cloudimg-rootfs", as Ubuntu's cloud images are;
//   readonly: ext4 mounted read-only; nolabel: tmpfs, which keeps no label;
//   known: ext4 with the UUID 0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0.
class MountedVolume : public testing::Test {
protected:
    void SetUp() override
    {
        const char* dir = std::getenv("TOVRIN_TEST_VOLUMES");
        // Skipping in SetUp also keeps the test body from running, so dir_ is set whenever Root is
        // used.
        if (!dir)
            GTEST_SKIP() << "runs through mounted-volumes.sh";
        dir_ = dir;
    }
    std::string Root(const char* name) const { return dir_ + "/" + name; }

private:
    std::string dir_;
};

TEST_F(MountedVolume, LabelThatFillsTheBufferIsRead)
{
    // The label has 11 characters, so 12 bytes hold it with its null and none to spare.
    const VolumeInfo info = Query(Root("label11").c_str(), 12);
    ASSERT_NE(info.result, 0);
    EXPECT_STREQ(info.label, "PALLUMO-C01");
    EXPECT_EQ(info.serial, static_cast<DWORD>(StatFs(Root("label11").c_str()).f_fsid.__val[0]));
}

// ext4 gives the UUID's first and third 32-bit words, little-endian, XORed:
// 0x3C2D1E0F ^ 0xB3A49586.
TEST_F(MountedVolume, SerialTextOfAVolumeWithAKnownUuid)
{
    const VolumeInfo info = Query(Root("known").c_str());
    ASSERT_NE(info.result, 0);
    // Byte by byte: 3C^B3 = 8F, 2D^A4 = 89, 1E^95 = 8B, 0F^86 = 89.
    EXPECT_EQ(IntToHex(info.serial, 8), "8F898B89");
}

TEST_F(MountedVolume, LabelLongerThanTheBufferFails)
{
    // 12 characters and the null need 13 bytes. One byte short fails the whole call, and the
    // serial and flags stay unwritten as well.
    const VolumeInfo info = Query(Root("label12").c_str(), 12);
    EXPECT_EQ(info.result, 0);
    ExpectUntouched(info);

    // Exactly 13 bytes, to show that the size alone made the first call fail.
    char label[13];
    ASSERT_NE(GetVolumeInformationA(Root("label12").c_str(), label, sizeof label, nullptr,
                                    nullptr, nullptr, nullptr, 0),
              0);
    EXPECT_STREQ(label, "PALLUMO-C012");
}

// A buffer of MAX_PATH + 1 bytes holds any label; 12 bytes do not.
TEST_F(MountedVolume, LongLabelNeedsALargerBuffer)
{
    const std::string root = Root("cloudimg");
    // 15 characters and the null need 16 bytes.
    EXPECT_EQ(Query(root.c_str(), 12).result, 0);
    const VolumeInfo info = Query(root.c_str());
    ASSERT_NE(info.result, 0);
    EXPECT_STREQ(info.label, "cloudimg-rootfs");
    EXPECT_EQ(info.serial, static_cast<DWORD>(StatFs(root.c_str()).f_fsid.__val[0]));
}

TEST_F(MountedVolume, FileSystemWithoutLabelsGivesTheEmptyLabel)
{
    const VolumeInfo info = Query(Root("nolabel").c_str());
    ASSERT_NE(info.result, 0);
    // The buffer started as "untouched", so an empty string here was written by the call: having
    // no label is a success, not a failure.
    EXPECT_STREQ(info.label, "");
}

TEST_F(MountedVolume, FreshFileSystemsHaveTheirOwnSerials)
{
    // Asks for the serial alone, with no label buffer, so a long label can't affect the result.
    const auto serial = [](const std::string& root) {
        DWORD value = 0;
        EXPECT_NE(GetVolumeInformationA(root.c_str(), nullptr, 0, &value, nullptr, nullptr,
                                        nullptr, 0),
                  0)
            << root;
        return value;
    };
    const DWORD first = serial(Root("label11"));
    EXPECT_NE(first, serial(Root("label12")));
    EXPECT_NE(first, serial(Root("readonly")));
    EXPECT_NE(first, serial("/"));
}

TEST_F(MountedVolume, ReadOnlyMountIsAReadOnlyVolume)
{
    EXPECT_NE(Query(Root("readonly").c_str()).flags & FILE_READ_ONLY_VOLUME, 0u);
    // The writable volume shows that the flag follows the mount and isn't set for every volume.
    EXPECT_EQ(Query(Root("label11").c_str()).flags & FILE_READ_ONLY_VOLUME, 0u);
}

TEST_F(MountedVolume, FileSystemNameFillsItsBuffer)
{
    struct Case {
        const char* volume;
        const char* name;
    };
    for (const Case& c : {Case{"label11", "ext4"}, Case{"nolabel", "tmpfs"}}) {
        SCOPED_TRACE(c.volume);
        const std::string root = Root(c.volume);
        char name[16] = "untouched";
        // Length with the null: 5 for "ext4", 6 for "tmpfs".
        const auto fits = static_cast<DWORD>(std::char_traits<char>::length(c.name) + 1);
        // One byte short must fail and leave the buffer as it was; the exact size must then
        // succeed.
        EXPECT_EQ(GetVolumeInformationA(root.c_str(), nullptr, 0, nullptr, nullptr, nullptr,
                                        name, fits - 1),
                  0);
        EXPECT_STREQ(name, "untouched");
        ASSERT_NE(GetVolumeInformationA(root.c_str(), nullptr, 0, nullptr, nullptr, nullptr,
                                        name, fits),
                  0);
        EXPECT_STREQ(name, c.name);
    }
}

}  // namespace
