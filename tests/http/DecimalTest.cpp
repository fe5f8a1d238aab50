/*
 * Checks that ParseDecimal turns a run of digits into a 64-bit value or names what stopped it, and
 * that two of the errors have their fixed wording.
 */
#include "http/Decimal.hpp"

#include <gtest/gtest.h>

namespace portico::http {
namespace {

TEST(DecimalTest, ParsesOrNamesTheFault) {
    struct Case {
        std::string_view text;
        std::int64_t value;
        DecimalError error;
    };
    // 9223372036854775807 is the largest std::int64_t; one more must give TooLong, not a wrapped
    // negative number.
    const Case cases[] = {
        {"0", 0, DecimalError::None},
        {"0004194304", 4194304, DecimalError::None},
        {"9223372036854775807", INT64_MAX, DecimalError::None},
        {"9223372036854775808", 0, DecimalError::TooLong},
        {"99999999999999999999", 0, DecimalError::TooLong},
        {"", 0, DecimalError::Empty},
        {"+5", 0, DecimalError::BadFirstChar},
        {" 5", 0, DecimalError::BadFirstChar},
        {"12abc", 0, DecimalError::NonNumeric},
        {"1 2", 0, DecimalError::NonNumeric},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const DecimalResult result = ParseDecimal(c.text);
        EXPECT_EQ(result.error, c.error);
        // Failing rows compare the value too: "12abc" must give 0, not the 12 read before the
        // fault.
        EXPECT_EQ(result.value, c.value);
    }
    EXPECT_EQ(DecimalErrorText(DecimalError::NonNumeric), "non-numeric chars found");
    EXPECT_EQ(DecimalErrorText(DecimalError::TooLong), "too long int");
}

} // namespace
} // namespace portico::http
