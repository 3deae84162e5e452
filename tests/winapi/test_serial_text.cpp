// The volume serial text: a 32-bit serial number as eight upper-case
// hexadecimal digits, unsigned, zero-padded.
#include "SysUtils.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>

namespace {

// The number is held as an unsigned 32-bit value, so those from 2147483648 up aren't negative
// before they reach IntToHex.
class SerialText : public testing::TestWithParam<std::pair<std::uint32_t, const char*>> {};

TEST_P(SerialText, IsEightUpperCaseDigits)
{
    // The width of 8 matches the full 32 bits, four bits to a digit.
    EXPECT_EQ(IntToHex(GetParam().first, 8), GetParam().second);
}

// 165 is 10 * 16 + 5, so A5, with six zeros in front. The first and last entries are the ends of
// the 32-bit range.
INSTANTIATE_TEST_SUITE_P(
    Serials, SerialText,
    testing::Values(std::pair<std::uint32_t, const char*>{0u, "00000000"},
                    std::pair<std::uint32_t, const char*>{165u, "000000A5"},
                    std::pair<std::uint32_t, const char*>{439041101u, "1A2B3C4D"},
                    std::pair<std::uint32_t, const char*>{2147483648u, "80000000"},
                    std::pair<std::uint32_t, const char*>{4041331395u, "F0E1D2C3"},
                    std::pair<std::uint32_t, const char*>{4294967295u, "FFFFFFFF"}));

}  // namespace
