// Our headers must compile after <windows.h>, whose macros (min, max, DELETE, ERROR, ...) would
// otherwise break declarations that happen to use those words.
// The order of these includes is the point of this test.
// clang-format off
#include <windows.h>

#include "platform/Browser.hpp"
#include "platform/Console.hpp"
#include "platform/Environment.hpp"
#include "platform/Files.hpp"
#include "platform/RegisteredTypes.hpp"
#include "platform/Result.hpp"
#include "platform/ServeFolder.hpp"
#include "platform/Sockets.hpp"
#include "platform/SystemError.hpp"
// clang-format on

#include <gtest/gtest.h>

namespace portico::platform {
namespace {

TEST(WindowsHeaderFirstTest, PlatformHeadersCompileAfterWindowsHeader) {
    EXPECT_EQ(CurrentProcessId(), ::GetCurrentProcessId());
}

} // namespace
} // namespace portico::platform
