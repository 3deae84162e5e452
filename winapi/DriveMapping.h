// Windows drive paths on Linux: a drive letter names the root file system.
#pragma once

#include <string>
#include <string_view>

// "C:\Pallumo\PALLUMO.FDB" -> "/Pallumo/PALLUMO.FDB", "C:\" -> "/".
// A path without a drive letter is returned unchanged (a Linux path, or a
// "host:path" database name).
std::string MapDrivePath(std::string_view windowsPath);
