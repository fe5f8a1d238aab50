/*
 * Tests the handling of a process that has run out of descriptors, in three steps: recognising the
 * error, asking lenders to close something, and repeating an open that failed. DescriptorLender
 * objects register a callback for as long as they live, and RelieveDescriptorShortage goes through
 * them until one reports a number above zero. RetryOnDescriptorShortage joins the steps. The set
 * of lenders is shared by the whole process, so a lender left alive elsewhere would upset these
 * tests.
 */
#include "platform/DescriptorShortage.hpp"

#include <asio/error.hpp>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>
#ifdef _WIN32
#include <windows.h>
#endif

namespace portico::platform {
namespace {

TEST(DescriptorShortageTest, OnlyWantOfDescriptorsIsAShortage) {
    struct Row {
        const char* name;
        std::error_code error;
        bool expected;
    };
    // Lack of memory or buffers does not count, although it too is a shortage. The row with the
    // same number in another category shows that the value alone is not enough. The system codes
    // differ by platform, hence the two blocks.
    const Row rows[] = {
        {"out of descriptors", asio::error::no_descriptors, true},
        {"out of buffers", asio::error::no_buffer_space, false},
        {"out of memory", asio::error::no_memory, false},
        {"peer aborted", asio::error::connection_aborted, false},
        {"no such file", std::make_error_code(std::errc::no_such_file_or_directory), false},
        {"permission denied", std::make_error_code(std::errc::permission_denied), false},
        {"same number, another category",
         std::error_code(asio::error::no_descriptors, asio::error::get_misc_category()), false},
#ifdef _WIN32
        {"too many open files", std::error_code(ERROR_TOO_MANY_OPEN_FILES, std::system_category()),
         true},
        {"no system resources", std::error_code(ERROR_NO_SYSTEM_RESOURCES, std::system_category()),
         true},
        {"not enough memory", std::error_code(ERROR_NOT_ENOUGH_MEMORY, std::system_category()),
         false},
#else
        {"system table full", std::error_code(ENFILE, std::system_category()), true},
        {"too many open, generic", std::make_error_code(std::errc::too_many_files_open), true},
        {"not enough memory", std::error_code(ENOMEM, std::system_category()), false},
#endif
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(IsDescriptorShortage(row.error), row.expected);
        // Only system codes may be rewrapped this way. The std::errc rows use the generic
        // category, whose numbers can mean something else as system codes on Windows.
        if (row.error.category() == asio::error::get_system_category()) {
            const std::error_code same(row.error.value(), std::system_category());
            EXPECT_EQ(IsDescriptorShortage(same), row.expected) << "the same code, std category";
        }
    }
}

TEST(DescriptorShortageTest, LendersAreAskedInTurnUntilOneGivesBack) {
    // Declared before the lenders because their callbacks refer to it.
    std::vector<std::string> asked;
    EXPECT_FALSE(RelieveDescriptorShortage()) << "nobody to ask";
    {
        DescriptorLender empty([&asked] {
            asked.push_back("empty");
            return std::size_t{0};
        });
        DescriptorLender full([&asked] {
            asked.push_back("full");
            return std::size_t{2};
        });
        DescriptorLender after([&asked] {
            asked.push_back("after");
            return std::size_t{1};
        });
        EXPECT_TRUE(RelieveDescriptorShortage());
        // The lenders are asked in the order they were created. "empty" gives back 0, so the
        // search goes on; "full" gives back 2 and ends it, so "after" is not called.
        EXPECT_EQ(asked, (std::vector<std::string>{"empty", "full"}));
    }
    asked.clear();
    EXPECT_FALSE(RelieveDescriptorShortage()) << "lenders gone with their objects";
    EXPECT_TRUE(asked.empty());
}

TEST(DescriptorShortageTest, AnOpenIsTriedAgainOnlyAfterAShortageWasRelieved) {
    const std::error_code shortage = asio::error::no_descriptors;
    const std::error_code missing = std::make_error_code(std::errc::no_such_file_or_directory);
    struct Row {
        const char* name;
        std::vector<std::error_code> failures; // the open's results before it succeeds
        std::size_t lendable;                  // handles the lender can close, one per call
        bool succeeds;
        int opens;
    };
    // With two shortages and 5 to lend, the first two opens fail, each is relieved, and the third
    // succeeds. With three shortages and 2 to lend, the third open fails too, the lender then has
    // nothing left, and the failure is returned after 3 opens. A missing file ends the attempt at
    // once, however much could be lent.
    const Row rows[] = {
        {"opens at once", {}, 0, true, 1},
        {"one shortage, relieved", {shortage}, 1, true, 2},
        {"two shortages, relieved", {shortage, shortage}, 5, true, 3},
        {"shortage with nothing to give back", {shortage}, 0, false, 1},
        {"shortage outlasting what was given back", {shortage, shortage, shortage}, 2, false, 3},
        {"another failure is not retried", {missing}, 5, false, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A copy, since the lender counts it down and the row is constant. It is declared before
        // the lender, which refers to it and is destroyed first.
        std::size_t lendable = row.lendable;
        DescriptorLender lender([&lendable] {
            if (lendable == 0) {
                return std::size_t{0};
            }
            --lendable;
            return std::size_t{1};
        });
        int opens = 0;
        // The return type is spelled out because one path returns an error code and the other an
        // int, which the compiler could not deduce as one type.
        const Result<int> result = RetryOnDescriptorShortage([&row, &opens]() -> Result<int> {
            // The old count is the index of this attempt's result; once the listed failures are
            // used up, the open succeeds.
            const auto at = static_cast<std::size_t>(opens++);
            if (at < row.failures.size()) {
                return row.failures[at];
            }
            return 7;
        });
        EXPECT_EQ(result.HasValue(), row.succeeds);
        EXPECT_EQ(opens, row.opens);
    }
}

} // namespace
} // namespace portico::platform
