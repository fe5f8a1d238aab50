#pragma once
// Decimal numbers as head fields carry them (Content-Length): one or more ASCII digits, no
// sign, no blanks, leading zeros allowed, at most the largest signed 64-bit value.

#include <cstdint>
#include <string_view>

namespace portico::http {

enum class DecimalError { None, Empty, BadFirstChar, NonNumeric, TooLong };

struct DecimalResult {
    std::int64_t value = 0;
    DecimalError error = DecimalError::None;
};

DecimalResult ParseDecimal(std::string_view text);

// The failure's wording, as the 400 answers quote it.
std::string_view DecimalErrorText(DecimalError error);

} // namespace portico::http
