#pragma once
// The quoted form in which failure texts show bytes the client sent: printable UTF-8 as it is,
// everything else escaped, so a text never carries raw control bytes or invalid UTF-8. It only
// formats; it decides nothing about what is shown.

#include <string>
#include <string_view>

namespace portico::http {

// A double quote, each valid UTF-8 character that is printable as it is (with \" and \\), the
// usual C escapes for \a \b \f \n \r \t \v, \xNN for other control bytes, 0x7F and bytes outside
// any valid UTF-8 sequence, \uNNNN or \UNNNNNNNN for other characters, and a closing quote.
void AppendQuoted(std::string& out, std::string_view bytes);

// One byte taken as the character U+0000..U+00FF, between apostrophes, escaped the same way
// (with \' instead of \"); a non-printable U+0080..U+00FF is written \u00NN.
void AppendQuotedByte(std::string& out, unsigned char byte);

std::string Quoted(std::string_view bytes);
std::string QuotedByte(unsigned char byte);

} // namespace portico::http
