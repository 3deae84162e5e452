// The Windows types and calls the program uses, for its Linux build. The
// calls keep their Windows names and arguments; winapi_kernel and
// winapi_user implement them.
#pragma once

#include <cstdint>

using BOOL = int;
using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using UINT = unsigned int;
using LONG = std::int32_t;
using LPDWORD = DWORD*;
using CHAR = char;
using LPSTR = char*;
using LPCSTR = const char*;

struct HWND__;
using HWND = HWND__*;  // a window handle; the program passes none (null)

constexpr BOOL FALSE = 0;
constexpr BOOL TRUE = 1;

// The longest path, in bytes with its terminating null.
constexpr DWORD MAX_PATH = 260;

// MessageBoxA style bits
constexpr UINT MB_OK = 0x00000000;
constexpr UINT MB_ICONHAND = 0x00000010;
constexpr UINT MB_ICONERROR = MB_ICONHAND;
constexpr UINT MB_ICONSTOP = MB_ICONHAND;
constexpr UINT MB_ICONQUESTION = 0x00000020;
constexpr UINT MB_ICONEXCLAMATION = 0x00000030;
constexpr UINT MB_ICONWARNING = MB_ICONEXCLAMATION;
constexpr UINT MB_ICONASTERISK = 0x00000040;
constexpr UINT MB_ICONINFORMATION = MB_ICONASTERISK;
constexpr UINT MB_ICONMASK = 0x000000F0;
constexpr UINT MB_APPLMODAL = 0x00000000;
constexpr UINT MB_SYSTEMMODAL = 0x00001000;
constexpr UINT MB_TASKMODAL = 0x00002000;
constexpr UINT MB_MODEMASK = 0x00003000;

// MessageBoxA results
constexpr int IDOK = 1;

// user32: shows a message box with an OK button and waits until it is
// dismissed. hWnd null: the box has no owner and leaves every window usable
// (MB_TASKMODAL blocks the program's other windows). CR LF in lpText breaks
// the line. Returns IDOK, or 0 when the box cannot be shown.
int MessageBoxA(HWND hWnd, LPCSTR lpText, LPCSTR lpCaption, UINT uType);

// kernel32: information on the volume whose root is lpRootPathName
// ("C:\"). Nonzero when everything asked for was delivered.
BOOL GetVolumeInformationA(LPCSTR lpRootPathName, LPSTR lpVolumeNameBuffer,
                           DWORD nVolumeNameSize, LPDWORD lpVolumeSerialNumber,
                           LPDWORD lpMaximumComponentLength, LPDWORD lpFileSystemFlags,
                           LPSTR lpFileSystemNameBuffer, DWORD nFileSystemNameSize);
