/*
 * Builds failures that record where they were constructed, formats hexadecimal, and keeps two
 * procedure pointers for the end of the session. The pointers are atomic because one thread may
 * register them while another calls them; until they are set, the calls do nothing.
 */
#include "SysUtils.h"

#include <atomic>
#include <cstring>

namespace {
std::atomic<TEndOfSessionProc> cancelWaitingCallsProc{nullptr};
std::atomic<TEndOfSessionProc> closeConnectionsByForceProc{nullptr};
}

Exception::Exception(std::string message)
    : message_(std::move(message)), address_(__builtin_return_address(0))
{
}

EOSError::EOSError(std::string message, int errorCode)
    : Exception(std::move(message)), errorCode_(errorCode)
{
}

void RaiseLastOSError(int errorCode)
{
    if (errorCode == 0)
        throw EOSError("A call to an OS function failed", 0);
    throw EOSError("System Error.  Code: " + std::to_string(errorCode) + ".\r\n" +
                       std::strerror(errorCode),
                   errorCode);
}

std::string IntToHex(std::uint32_t value, int digits)
{
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    // The test comes last so that 0 still yields one digit. For 0x2F, 'F' goes in first and '2' is
    // then put before it.
    do {
        text.insert(text.begin(), kDigits[value & 0xFu]);
        value >>= 4;
    } while (value != 0);
    // Only pads, never cuts: 0x1A2B with 8 digits gives "00001A2B", with 2 digits "1A2B".
    if (static_cast<int>(text.size()) < digits)
        text.insert(0, static_cast<std::size_t>(digits) - text.size(), '0');
    return text;
}

void SetEndOfSessionProcs(TEndOfSessionProc cancelWaitingCalls,
                          TEndOfSessionProc closeConnectionsByForce) noexcept
{
    cancelWaitingCallsProc.store(cancelWaitingCalls);
    closeConnectionsByForceProc.store(closeConnectionsByForce);
}

void CancelWaitingCalls() noexcept
{
    // Loaded once, so the pointer tested is the one called even if another is stored meanwhile.
    if (const TEndOfSessionProc proc = cancelWaitingCallsProc.load())
        proc();
}

void CloseConnectionsByForce() noexcept
{
    if (const TEndOfSessionProc proc = closeConnectionsByForceProc.load())
        proc();
}
