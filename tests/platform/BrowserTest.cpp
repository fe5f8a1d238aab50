#include "platform/Browser.hpp"

#include "platform/SystemError.hpp"

#include <gtest/gtest.h>

#include <windows.h>

namespace portico::platform {
namespace {

// A local file that does not exist: the shell fails without opening any program, on Windows
// and under Wine alike. (An http address would start the machine's browser.)
TEST(BrowserTest, AFailedLaunchGivesTheSystemTextOfItsCode) {
    wchar_t temp[MAX_PATH] = {};
    ASSERT_NE(::GetTempPathW(MAX_PATH, temp), 0u);
    char narrow[MAX_PATH * 3] = {};
    ::WideCharToMultiByte(CP_UTF8, 0, temp, -1, narrow, sizeof narrow, nullptr, nullptr);
    const std::string missing = std::string(narrow) + "portico-no-such-page-" +
                                std::to_string(::GetCurrentProcessId()) + ".html";

    const std::optional<std::string> error = OpenInBrowser(missing);

    ASSERT_TRUE(error.has_value());
    const std::string candidates[] = {SystemErrorText(ERROR_FILE_NOT_FOUND),
                                      SystemErrorText(ERROR_PATH_NOT_FOUND)};
    EXPECT_TRUE(*error == candidates[0] || *error == candidates[1]) << *error;
}

} // namespace
} // namespace portico::platform
