/*
 * Turns a drive path into an absolute Linux path by dropping the letter, whichever it is, and its
 * colon.
 */
#include "DriveMapping.h"

#include <cctype>

std::string MapDrivePath(std::string_view windowsPath)
{
    const bool hasDrive = windowsPath.size() >= 2 && windowsPath[1] == ':' &&
                          std::isalpha(static_cast<unsigned char>(windowsPath[0]));
    if (!hasDrive)
        return std::string(windowsPath);
    // Starting with the slash makes "C:" give "/" and "C:data" give "/data".
    std::string path = "/";
    for (char c : windowsPath.substr(2)) {
        const char mapped = c == '\\' ? '/' : c;
        if (mapped == '/' && !path.empty() && path.back() == '/')
            continue;  // "C:\" and "C:\\x" give one slash
        path += mapped;
    }
    return path;
}
