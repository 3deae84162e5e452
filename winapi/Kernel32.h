// What GetVolumeInformationA reports beyond Windows.h's declaration of it.
#pragma once

#include "Windows.h"

// File-system flags. Linux file systems search names case-sensitively and
// keep their case; a read-only mount is a read-only volume.
constexpr DWORD FILE_CASE_SENSITIVE_SEARCH = 0x00000001;
constexpr DWORD FILE_CASE_PRESERVED_NAMES = 0x00000002;
constexpr DWORD FILE_READ_ONLY_VOLUME = 0x00080000;

// On Linux: a root with a drive letter ("C:\") is the root file system "/",
// one without is taken as a Linux directory, a null root is "/". The serial
// number is the first 32-bit word of the file system's statfs id, the label
// the file system's label ("" when it keeps none), the file-system name the
// kernel's name for its type. Every output pointer may be null. The call
// fails (0) when the root is not a directory that can be opened, or when a
// text does not fit its buffer with its null; it then writes no output.
