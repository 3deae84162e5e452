// Windows drive paths on Linux: any drive letter names the root file system;
// what has no drive letter stays as it is.
#include "DriveMapping.h"

#include <gtest/gtest.h>

#include <utility>

namespace {

using Case = std::pair<const char*, const char*>;  // Windows path, Linux path

class DrivePath : public testing::TestWithParam<Case> {};

TEST_P(DrivePath, MapsToALinuxPath)
{
    EXPECT_EQ(MapDrivePath(GetParam().first), GetParam().second) << GetParam().first;
}

INSTANTIATE_TEST_SUITE_P(
    Paths, DrivePath,
    testing::Values(Case{"C:\\Pallumo\\PALLUMO.FDB", "/Pallumo/PALLUMO.FDB"},
                    Case{"c:\\pallumo\\pallumo.fdb", "/pallumo/pallumo.fdb"},
                    Case{"D:\\", "/"},
                    Case{"z:", "/"},
                    Case{"C:x", "/x"},
                    Case{"C:/a/b", "/a/b"},
                    Case{"C:\\\\a\\\\b\\", "/a/b/"},
                    Case{"C:\\a/\\b", "/a/b"},
                    Case{"host:path", "host:path"},
                    Case{"localhost:/x.fdb", "localhost:/x.fdb"},
                    Case{"/x", "/x"},
                    Case{"", ""},
                    Case{"C", "C"},
                    Case{"1:\\x", "1:\\x"},
                    Case{":\\x", ":\\x"}));

}  // namespace
