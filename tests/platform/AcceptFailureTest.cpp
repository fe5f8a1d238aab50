#include "platform/Sockets.hpp"

#include <asio/error.hpp>
#include <gtest/gtest.h>

#include <string>

namespace portico::platform {
namespace {

// The failures every system shares, as Asio's own error constants name them: Asio reports them
// in its own category, which the classifier must read as the system's.
TEST(AcceptFailureTest, PortableFailuresAreClassedTheSameEverywhere) {
    struct Row {
        const char* name;
        std::error_code error;
        AcceptFailure expected;
    };
    const Row rows[] = {
        {"out of descriptors", asio::error::no_descriptors, AcceptFailure::RetryLater},
        {"out of buffers", asio::error::no_buffer_space, AcceptFailure::RetryLater},
        {"peer aborted", asio::error::connection_aborted, AcceptFailure::SkipPeer},
        {"listener closed", asio::error::operation_aborted, AcceptFailure::ListenerGone},
        {"not a system failure", std::make_error_code(std::errc::io_error), AcceptFailure::Fatal},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(ClassifyAcceptFailure(row.error), row.expected);
        if (row.error.category() == asio::error::get_system_category()) {
            const std::error_code same(row.error.value(), std::system_category());
            EXPECT_EQ(ClassifyAcceptFailure(same), row.expected) << "the same code, std category";
        }
    }
}

} // namespace
} // namespace portico::platform
