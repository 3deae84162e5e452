/*
 * Checks the fixed-width hexadecimal text of 32-bit numbers and the messages carried by operating
 * system errors.
 */
#include "SysUtils.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

TEST(SysUtils, IntToHexGivesEightUpperCaseDigitsOfTheUnsignedValue)
{
    // The values from 2147483648 up have the top bit set and must not be taken as negative.
    const struct {
        std::uint32_t value;
        const char* text;
    } cases[] = {
        {0u, "00000000"},          {165u, "000000A5"},        {439041101u, "1A2B3C4D"},
        {2147483648u, "80000000"}, {4041331395u, "F0E1D2C3"}, {4294967295u, "FFFFFFFF"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IntToHex(c.value, 8), c.text) << c.value;
    // The digit count is a minimum: 0xABC keeps its three digits.
    EXPECT_EQ(IntToHex(0xABCu, 2), "ABC");
}

TEST(SysUtils, OSErrorsCarryTheSystemText)
{
    try {
        RaiseLastOSError(ENOENT);
    } catch (const EOSError& e) {
        EXPECT_EQ(e.Message(), "System Error.  Code: 2.\r\nNo such file or directory");
        EXPECT_EQ(e.ErrorCode(), ENOENT);
        EXPECT_STREQ(e.ClassName(), "EOSError");
    }
    try {
        // Code 0 names no error, so a general message replaces the system text.
        RaiseLastOSError(0);
    } catch (const EOSError& e) {
        EXPECT_EQ(e.Message(), "A call to an OS function failed");
    }
}

}  // namespace
