/*
 * Reads unsigned decimal text into a signed 64-bit value and words each failure. A failed parse
 * also returns value 0, a valid number in itself, so callers must look at the error first.
 */
#include "http/Decimal.hpp"

#include <limits>

namespace portico::http {

DecimalResult ParseDecimal(std::string_view text) {
    if (text.empty()) {
        return {0, DecimalError::Empty};
    }
    if (text.front() < '0' || text.front() > '9') {
        return {0, DecimalError::BadFirstChar};
    }
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return {0, DecimalError::NonNumeric};
        }
        const int digit = c - '0';
        // Tested before multiplying, because signed overflow is undefined: after
        // 922337203685477580 a 7 gives exactly kMax, while an 8 lowers the limit to
        // 922337203685477579 and is refused.
        if (value > (kMax - digit) / 10) {
            return {0, DecimalError::TooLong};
        }
        value = value * 10 + digit;
    }
    return {value, DecimalError::None};
}

std::string_view DecimalErrorText(DecimalError error) {
    switch (error) {
    case DecimalError::None:
        return {};
    case DecimalError::Empty:
        return "empty integer";
    case DecimalError::BadFirstChar:
        return "unexpected first char found. Expecting 0-9";
    case DecimalError::NonNumeric:
        return "non-numeric chars found";
    case DecimalError::TooLong:
        return "too long int";
    }
    return {};
}

} // namespace portico::http
