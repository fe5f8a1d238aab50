/*
 * Checks a form body in one forward walk without copying any of it. MultipartBoundary takes the
 * boundary from the content type, and CheckMultipartForm then moves a single position from
 * delimiter to part head to content to the next delimiter. IsDelimiterLine decides what counts as
 * a delimiter, and the walk relies on what it has proved when it steps past one. ParsePartHead
 * advances the same position, and the first fault found ends the check.
 */
#include "http/Multipart.hpp"

#include "http/Ascii.hpp"

#include <algorithm>

namespace portico::http {
namespace {

constexpr std::string_view kCrlf = "\r\n";

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view TrimBlanks(std::string_view text) {
    while (!text.empty() && IsBlank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && IsBlank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// A delimiter line is "--", the boundary, then either "--" (the last one) or optional blanks
// and CR LF. Content may hold lines that merely begin like one.
bool IsDelimiterLine(std::string_view body, std::size_t start, std::string_view boundary) {
    // The start may equal the body's size, which gives an empty rest, but must not exceed it, as
    // substr would throw.
    std::string_view rest = body.substr(start);
    if (!rest.starts_with("--") || rest.substr(2, boundary.size()) != boundary) {
        return false;
    }
    rest.remove_prefix(2 + boundary.size());
    // With boundary "ab", "--ab--" closes the form whatever follows it, while "--abc" fails below
    // because 'c' is neither a blank nor CR LF.
    if (rest.starts_with("--")) {
        return true;
    }
    while (!rest.empty() && IsBlank(rest.front())) {
        rest.remove_prefix(1);
    }
    return rest.starts_with(kCrlf);
}

// The position of the CR LF that opens the next delimiter line at or after `from`: where a
// part's content ends.
std::size_t FindDelimiter(std::string_view body, std::size_t from, std::string_view boundary) {
    for (;;) {
        const std::size_t found = body.find(kCrlf, from);
        if (found == std::string_view::npos ||
            IsDelimiterLine(body, found + kCrlf.size(), boundary)) {
            return found;
        }
        // Resuming one byte on lands on the LF, where no CR LF can begin, so no candidate is
        // skipped.
        from = found + 1;
    }
}

struct Disposition {
    bool formData = false;
    bool hasName = false;
};

// "form-data; name=\"field\"; filename=\"a.txt\"": the type, then parameters of token or
// quoted-string values, each of which must be well formed. Only whether a name is given
// matters.
bool ParseDisposition(std::string_view value, Disposition& out) {
    const std::size_t semicolon = value.find(';');
    out.formData = EqualsIgnoringCase(TrimBlanks(value.substr(0, semicolon)), "form-data");
    if (semicolon == std::string_view::npos) {
        return true;
    }
    std::string_view rest = value.substr(semicolon + 1);
    for (;;) {
        rest = TrimBlanks(rest);
        if (rest.empty()) {
            return true;
        }
        const std::size_t equals = rest.find('=');
        if (equals == std::string_view::npos) {
            return false;
        }
        const std::string_view parameter = TrimBlanks(rest.substr(0, equals));
        rest.remove_prefix(equals + 1);
        rest = TrimBlanks(rest);
        if (!rest.empty() && rest.front() == '"') {
            std::size_t i = 1;
            while (i < rest.size() && rest[i] != '"') {
                // A backslash takes the next character with it, so an escaped quote does not end
                // the string, nor does a ';' inside it. The step of two can pass the end, which is
                // why the check below is >= and not ==.
                i += rest[i] == '\\' ? 2 : 1;
            }
            if (i >= rest.size()) {
                return false;
            }
            rest.remove_prefix(i + 1);
            rest = TrimBlanks(rest);
            if (!rest.empty() && rest.front() != ';') {
                return false;
            }
        } else {
            const std::size_t end = rest.find(';');
            rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
        }
        if (!rest.empty()) {
            rest.remove_prefix(1); // the ';'
        }
        // The value is not looked at, so name="" also counts as a name. The whole parameter is
        // compared, so "filename" does not.
        if (EqualsIgnoringCase(parameter, "name")) {
            out.hasName = true;
        }
    }
}

// Reads the head of the part starting at `pos`, up to and including its empty line.
MultipartError ParsePartHead(std::string_view body, std::size_t& pos) {
    const std::size_t headStart = pos;
    Disposition disposition;
    bool sawDisposition = false;
    for (;;) {
        const std::size_t lineEnd = body.find(kCrlf, pos);
        if (lineEnd == std::string_view::npos) {
            // With no line end left, the size tells the cases apart: over the limit the head is
            // too large, otherwise the body was cut short.
            return body.size() - headStart > kMaxPartHeadBytes
                       ? MultipartError::PartHeadTooLarge
                       : MultipartError::MissingClosingBoundary;
        }
        // Tested before the line is parsed, so a head of exactly 8192 bytes passes and one of 8193
        // does not.
        if (lineEnd + kCrlf.size() - headStart > kMaxPartHeadBytes) {
            return MultipartError::PartHeadTooLarge;
        }
        const std::string_view line = body.substr(pos, lineEnd - pos);
        pos = lineEnd + kCrlf.size();
        if (line.empty()) {
            break;
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            return MultipartError::BadPartHeader;
        }
        const std::string_view name = TrimBlanks(line.substr(0, colon));
        const std::string_view value = TrimBlanks(line.substr(colon + 1));
        if (EqualsIgnoringCase(name, "Content-Disposition")) {
            // Starting afresh means that the last Content-Disposition of a part decides, with
            // nothing left over from an earlier one.
            disposition = {};
            if (!ParseDisposition(value, disposition)) {
                return MultipartError::BadPartHeader;
            }
            sawDisposition = true;
        }
        // Other part headers carry nothing a form field needs and are skipped.
    }
    if (!sawDisposition || !disposition.formData) {
        return MultipartError::MissingFormDataDisposition;
    }
    if (!disposition.hasName) {
        return MultipartError::MissingName;
    }
    return MultipartError::None;
}

} // namespace

// The result is a view into contentType. For example, multipart/form-data; charset=x;
// boundary="ab" skips the first parameter and gives ab.
std::string_view MultipartBoundary(std::string_view contentType) {
    constexpr std::string_view kType = "multipart/form-data;";
    if (!contentType.starts_with(kType)) {
        return {};
    }
    std::string_view rest = contentType.substr(kType.size());
    for (;;) {
        while (!rest.empty() && rest.front() == ' ') {
            rest.remove_prefix(1);
        }
        const std::size_t semicolon = rest.find(';');
        std::string_view parameter = rest.substr(0, semicolon);
        constexpr std::string_view kBoundary = "boundary=";
        if (parameter.starts_with(kBoundary)) {
            parameter.remove_prefix(kBoundary.size());
            // The size test keeps a lone quote from being taken as both the opening and the
            // closing one.
            if (parameter.size() >= 2 && parameter.front() == '"' && parameter.back() == '"') {
                parameter = parameter.substr(1, parameter.size() - 2);
            }
            return parameter;
        }
        if (semicolon == std::string_view::npos) {
            return {};
        }
        rest.remove_prefix(semicolon + 1);
    }
}

MultipartError CheckMultipartForm(std::string_view body, std::string_view boundary) {
    // This also catches the empty view that MultipartBoundary returns when it finds no boundary.
    if (boundary.empty() || boundary.size() > kMaxBoundaryBytes) {
        return MultipartError::BadBoundary;
    }
    // A preamble before the first delimiter is allowed and ignored.
    std::size_t pos = 0;
    std::size_t parts = 0;
    // A delimiter at the very start has no CR LF before it, so FindDelimiter cannot see it and it
    // is tested separately. Either way `pos` ends up on its "--".
    if (!IsDelimiterLine(body, 0, boundary)) {
        pos = FindDelimiter(body, 0, boundary);
        if (pos == std::string_view::npos) {
            return MultipartError::MissingOpeningBoundary;
        }
        pos += kCrlf.size();
    }
    for (;;) {
        pos += 2 + boundary.size(); // past "--" and the boundary
        // Tested before the part limit, so a form of exactly 1000 parts can still close. A form
        // that closes at once, with no parts, is accepted.
        if (body.substr(pos, 2) == "--") {
            return MultipartError::None; // the closing delimiter; an epilogue is ignored
        }
        // The find cannot fail: IsDelimiterLine accepted this line as one that does not close the
        // form, so only blanks stand before its CR LF.
        pos = body.find(kCrlf, pos) + kCrlf.size(); // past the blanks IsDelimiterLine allowed
        if (parts == kMaxMultipartParts) {
            return MultipartError::TooManyParts;
        }
        if (const MultipartError error = ParsePartHead(body, pos); error != MultipartError::None) {
            return error;
        }
        // The head's empty line is already consumed, so even empty content needs a CR LF of its
        // own before the next delimiter.
        const std::size_t end = FindDelimiter(body, pos, boundary);
        if (end == std::string_view::npos) {
            return MultipartError::MissingClosingBoundary;
        }
        ++parts;
        pos = end + kCrlf.size();
    }
}

std::string_view MultipartErrorText(MultipartError error) {
    // The numbers in these texts repeat kMaxBoundaryBytes, kMaxMultipartParts and
    // kMaxPartHeadBytes and must change with them.
    switch (error) {
    case MultipartError::None:
        return {};
    case MultipartError::BadBoundary:
        return "boundary is empty or longer than 70 bytes";
    case MultipartError::MissingOpeningBoundary:
        return "no boundary line opens the body";
    case MultipartError::TooManyParts:
        return "more than 1000 parts";
    case MultipartError::PartHeadTooLarge:
        return "part header section is longer than 8192 bytes";
    case MultipartError::BadPartHeader:
        return "malformed part header line";
    case MultipartError::MissingFormDataDisposition:
        return "part has no form-data Content-Disposition";
    case MultipartError::MissingName:
        return "part has no name";
    case MultipartError::MissingClosingBoundary:
        return "body ends before the closing boundary";
    }
    return {};
}

} // namespace portico::http
