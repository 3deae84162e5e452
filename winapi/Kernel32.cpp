/*
 * Answers a Windows volume query from Linux file-system data. The mapped root is opened once, and
 * both the statistics and the label are read through that descriptor, so they describe the same
 * file system. The texts asked for are read and measured first; the outputs are written only after
 * that, in steps that can no longer fail.
 */
#include "Kernel32.h"

#include "DriveMapping.h"
#include "FileDescriptor.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

// The file system's label: "" when it keeps none, nothing when it cannot be read.
std::optional<std::string> ReadLabel(int fd)
{
    // strnlen stops at the end of the array, so a label that fills it without a null is not read
    // past.
    char label[FSLABEL_MAX] = {};
    if (::ioctl(fd, FS_IOC_GETFSLABEL, label) == 0)
        return std::string(label, ::strnlen(label, sizeof label));
    // These codes mean that the driver does not offer the request, which counts as an empty label.
    // Another error, such as EIO, makes the whole query fail if the label was asked for.
    switch (errno) {
    case ENOTTY:
    case EOPNOTSUPP:
    case ENOSYS:
    case EINVAL:
        return std::string();  // a file system without labels
    default:
        return std::nullopt;
    }
}

std::string FileSystemName(const struct statfs& info)
{
    struct Known {
        unsigned long magic;
        const char* name;
    };
    static constexpr Known kKnown[] = {
        {EXT4_SUPER_MAGIC, "ext4"},  // the ext4 driver serves ext2 and ext3 too
        {BTRFS_SUPER_MAGIC, "btrfs"},
        {XFS_SUPER_MAGIC, "xfs"},
        {F2FS_SUPER_MAGIC, "f2fs"},
        {0x7366746eUL, "NTFS"},
        {MSDOS_SUPER_MAGIC, "FAT"},
        {EXFAT_SUPER_MAGIC, "exFAT"},
        {ISOFS_SUPER_MAGIC, "CDFS"},
        {SQUASHFS_MAGIC, "squashfs"},
        {OVERLAYFS_SUPER_MAGIC, "overlay"},
        {TMPFS_MAGIC, "tmpfs"},
        {RAMFS_MAGIC, "ramfs"},
        {NFS_SUPER_MAGIC, "NFS"},
        {FUSE_SUPER_MAGIC, "fuse"},
    };
    const auto magic = static_cast<unsigned long>(info.f_type);
    for (const Known& known : kKnown) {
        if (known.magic == magic)
            return known.name;
    }
    // Room for "0x", the 16 digits of a 64-bit value and the null. A type missing from the table
    // is thus reported by its number.
    char hex[2 + 16 + 1];
    std::snprintf(hex, sizeof hex, "0x%lX", magic);
    return hex;
}

DWORD FileSystemFlags(const struct statfs& info)
{
    DWORD flags = FILE_CASE_SENSITIVE_SEARCH | FILE_CASE_PRESERVED_NAMES;
    if ((static_cast<unsigned long>(info.f_flags) & ST_RDONLY) != 0)
        flags |= FILE_READ_ONLY_VOLUME;
    return flags;
}

// Strictly less, to leave room for the null: "ext4" needs a buffer of 5. With a size of 0 not even
// an empty text fits.
bool Fits(const std::string& text, DWORD bufferSize)
{
    return text.size() < bufferSize;
}

// Copies the null too and checks nothing, so Fits must have passed for this buffer first.
void CopyText(const std::string& text, LPSTR buffer)
{
    std::memcpy(buffer, text.c_str(), text.size() + 1);
}

}  // namespace

BOOL GetVolumeInformationA(LPCSTR lpRootPathName, LPSTR lpVolumeNameBuffer,
                           DWORD nVolumeNameSize, LPDWORD lpVolumeSerialNumber,
                           LPDWORD lpMaximumComponentLength, LPDWORD lpFileSystemFlags,
                           LPSTR lpFileSystemNameBuffer, DWORD nFileSystemNameSize)
{
    try {
        const std::string root = MapDrivePath(lpRootPathName ? lpRootPathName : "/");
        // O_DIRECTORY makes a plain file fail here. The owner closes the descriptor on every way
        // out, early returns and exceptions included.
        const FileDescriptor fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct statfs info {};
        if (!fd.valid() || ::fstatfs(fd.get(), &info) != 0)
            return 0;

        // Gather everything first, so a failure leaves every output untouched.
        std::string label;
        // The label is read only on request, so an unreadable one does not spoil a query for the
        // other values.
        if (lpVolumeNameBuffer) {
            const std::optional<std::string> read = ReadLabel(fd.get());
            if (!read || !Fits(*read, nVolumeNameSize))
                return 0;
            label = *read;
        }
        std::string fileSystem;
        if (lpFileSystemNameBuffer) {
            fileSystem = FileSystemName(info);
            if (!Fits(fileSystem, nFileSystemNameSize))
                return 0;
        }

        if (lpVolumeNameBuffer)
            CopyText(label, lpVolumeNameBuffer);
        if (lpVolumeSerialNumber)
            *lpVolumeSerialNumber = static_cast<DWORD>(info.f_fsid.__val[0]);
        if (lpMaximumComponentLength)
            *lpMaximumComponentLength = static_cast<DWORD>(info.f_namelen);
        if (lpFileSystemFlags)
            *lpFileSystemFlags = FileSystemFlags(info);
        if (lpFileSystemNameBuffer)
            CopyText(fileSystem, lpFileSystemNameBuffer);
        return 1;
    } catch (...) {  // memory for a path or a text exhausted
        // An exception must not reach a caller that knows only the 0 result; it can arise only
        // before the first output is written.
        return 0;
    }
}
