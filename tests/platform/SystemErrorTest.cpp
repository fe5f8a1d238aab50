/*
 * Checks the text made from Windows error codes: a trimmed line of UTF-8 where the system knows
 * the code, and a fixed form with the decimal number where it does not.
 */
#include "platform/SystemError.hpp"

#include "platform/windows/WideText.hpp"

#include <gtest/gtest.h>

#include <windows.h>

namespace portico::platform {
namespace {

// Wine and each Windows language word the texts their own way, so only their shape is fixed.
TEST(SystemErrorTest, KnownCodesGiveOneLineOfSystemText) {
    const std::uint32_t codes[] = {ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_ACCESS_DENIED,
                                   ERROR_INVALID_PARAMETER};
    for (const std::uint32_t code : codes) {
        SCOPED_TRACE(code);
        const std::string text = SystemErrorText(code);
        ASSERT_FALSE(text.empty());
        // System messages usually end in "\r\n", which must be cut off.
        EXPECT_NE(text.back(), '\n');
        EXPECT_NE(text.back(), '\r');
        EXPECT_EQ(text.find('\0'), std::string::npos);
        // Searching backwards from position 0 can match only at the start, so this rules out the
        // fallback form.
        EXPECT_EQ(text.rfind("winapi error #", 0), std::string::npos);
        EXPECT_TRUE(WideFromUtf8(text).has_value()) << "not UTF-8: " << text;
    }
}

TEST(SystemErrorTest, CodesWithoutTextAreNamedByNumber) {
    // The second value is the largest 32-bit one and would print as -1 if it were treated as
    // signed.
    const std::uint32_t codes[] = {0x2000BEEFu, 4294967295u};
    for (const std::uint32_t code : codes) {
        SCOPED_TRACE(code);
        EXPECT_EQ(SystemErrorText(code), "winapi error #" + std::to_string(code));
    }
}

} // namespace
} // namespace portico::platform
