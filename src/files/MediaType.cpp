/*
 * Reads a media type with its parameters into a MediaType and writes one back as text. Parsing
 * goes over the text once with a Cursor and files each parameter's pieces under its base name;
 * when the text is used up, the pieces are joined, percent-decoded where marked, and put back in
 * order of first appearance. A malformed piece rejects the whole value, so callers never get a
 * partial result. Formatting picks a bare, quoted or percent-encoded form for each parameter by
 * the bytes in its value.
 */
#include "files/MediaType.hpp"

#include "http/Ascii.hpp"

#include <algorithm>
#include <cstdint>
#include <map>

namespace portico::files {

namespace {

constexpr std::string_view kSpecials = "()<>@,;:\\\"/[]?=";

// The unsigned cast matters: where char is signed, bytes from 0x80 up would be negative and the
// range test would not mean what it says.
bool IsTokenByte(char c) {
    const auto b = static_cast<unsigned char>(c);
    return b > 0x20 && b < 0x7F && kSpecials.find(c) == std::string_view::npos;
}

// The bytes an extended value may carry unencoded: token bytes less "*", "'" and "%".
bool IsAttributeByte(char c) {
    return IsTokenByte(c) && c != '*' && c != '\'' && c != '%';
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

std::string Lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), http::LowerAscii<char>);
    return out;
}

// Reads forward over text it does not own. Peek and Quoted do not check for the end themselves, so
// callers test AtEnd first.
class Cursor {
  public:
    explicit Cursor(std::string_view text) : text_(text) {}

    [[nodiscard]] bool AtEnd() const {
        return pos_ == text_.size();
    }
    [[nodiscard]] char Peek() const {
        return text_[pos_];
    }
    void SkipBlanks() {
        while (!AtEnd() && IsBlank(Peek())) {
            ++pos_;
        }
    }
    bool Take(char c) {
        if (!AtEnd() && Peek() == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    // Gives an empty view, without moving, when the next byte is no token byte; the parser takes
    // that as an error wherever a token is required.
    std::string_view Token() {
        const std::size_t start = pos_;
        while (!AtEnd() && IsTokenByte(Peek())) {
            ++pos_;
        }
        return text_.substr(start, pos_ - start);
    }
    // The content of a quoted string with its escapes resolved; nothing when it is unclosed.
    std::optional<std::string> Quoted() {
        std::string out;
        ++pos_; // the opening quote
        while (!AtEnd()) {
            const char c = text_[pos_++];
            if (c == '"') {
                return out;
            }
            if (c == '\r' || c == '\n') {
                return std::nullopt;
            }
            if (c == '\\') {
                if (AtEnd()) {
                    return std::nullopt;
                }
                // The escaped byte is taken as it is, so an escaped quote does not end the string:
                // "a\"b" gives a"b.
                out.push_back(text_[pos_++]);
                continue;
            }
            out.push_back(c);
        }
        return std::nullopt;
    }

  private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

// Percent-decodes the value part of an extended parameter; nothing when it is malformed.
std::optional<std::string> DecodeExtended(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%') {
            // Both digits must lie inside the text: "%41" passes with i + 2 = 2 and size 3, "%4"
            // fails with size 2.
            if (i + 2 >= text.size()) {
                return std::nullopt;
            }
            const int high = http::HexValue(text[i + 1]);
            const int low = http::HexValue(text[i + 2]);
            if (high < 0 || low < 0) {
                return std::nullopt;
            }
            out.push_back(static_cast<char>(high * 16 + low));
            i += 2;
        } else if (IsAttributeByte(text[i])) {
            out.push_back(text[i]);
        } else {
            return std::nullopt;
        }
    }
    return out;
}

// When `extended` is set, `value` is still percent-encoded, and in section 0 still has its charset
// and language in front.
struct Section {
    std::string value;
    bool extended = false;
};

// One parameter name's sections as they were given: the plain form, the single extended
// form, or numbered continuations. Mixing forms or repeating a section is malformed.
struct Collected {
    enum class Form { Plain, Extended, Continued } form = Form::Plain;
    // Keyed by section number, so continuations given out of order come out ascending, as the
    // joining loop needs. The plain and single extended forms sit under 0.
    std::map<std::uint32_t, Section> sections;
    std::size_t order = 0;
};

// Refusing leading zeros gives each number one spelling: "0" and "10" pass, "01" does not. Four
// digits at most keep the sum far from overflow.
std::optional<std::uint32_t> SectionNumber(std::string_view digits) {
    if (digits.empty() || digits.size() > 4 || (digits.size() > 1 && digits.front() == '0')) {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    return value;
}

// An empty value has to be quoted, because the parser refuses a bare value without bytes.
std::string QuoteIfNeeded(std::string_view value) {
    if (!value.empty() && std::all_of(value.begin(), value.end(), IsTokenByte)) {
        return std::string(value);
    }
    std::string out = "\"";
    for (const char c : value) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
        }
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

} // namespace

// The comparison is case-sensitive. Parsed names are lower case, so ask in lower case. The pointer
// holds only until `parameters` changes.
const MediaTypeParameter* MediaType::Find(std::string_view name) const {
    for (const auto& parameter : parameters) {
        if (parameter.name == name) {
            return &parameter;
        }
    }
    return nullptr;
}

std::optional<MediaType> ParseMediaType(std::string_view text) {
    Cursor cursor(text);
    cursor.SkipBlanks();
    MediaType result;
    const std::string_view type = cursor.Token();
    if (type.empty()) {
        return std::nullopt;
    }
    result.type = Lower(type);
    // The subtype may be left out together with its slash: "text" parses, "text/" does not.
    if (cursor.Take('/')) {
        const std::string_view subtype = cursor.Token();
        if (subtype.empty()) {
            return std::nullopt;
        }
        result.subtype = Lower(subtype);
    }

    std::map<std::string, Collected, std::less<>> collected;
    // Each turn takes one ";name=value". A trailing ";" is refused, because an empty name follows
    // it.
    for (;;) {
        cursor.SkipBlanks();
        if (cursor.AtEnd()) {
            break;
        }
        if (!cursor.Take(';')) {
            return std::nullopt;
        }
        cursor.SkipBlanks();
        // "*" is a token byte, so a name arrives whole with its section marks, as in "title*0*".
        const std::string attribute = Lower(cursor.Token());
        cursor.SkipBlanks();
        if (attribute.empty() || !cursor.Take('=')) {
            return std::nullopt;
        }
        cursor.SkipBlanks();
        std::string value;
        bool quoted = false;
        if (!cursor.AtEnd() && cursor.Peek() == '"') {
            auto content = cursor.Quoted();
            if (!content) {
                return std::nullopt;
            }
            value = std::move(*content);
            quoted = true;
        } else {
            value = cursor.Token();
            if (value.empty()) {
                return std::nullopt;
            }
        }

        // name, name*, name*N or name*N*
        std::string_view base = attribute;
        Collected::Form form = Collected::Form::Plain;
        std::uint32_t number = 0;
        bool extended = false;
        // "title" stays Plain, "title*" is Extended, "title*1" is section 1 as plain text, and
        // "title*1*" is section 1 percent-encoded. "title**" leaves no digits once its last star
        // is removed and is refused.
        if (const auto star = base.find('*'); star != std::string_view::npos) {
            std::string_view suffix = base.substr(star + 1);
            base = base.substr(0, star);
            if (suffix.empty()) {
                form = Collected::Form::Extended;
                extended = true;
            } else {
                if (suffix.back() == '*') {
                    extended = true;
                    suffix.remove_suffix(1);
                }
                const auto parsed = SectionNumber(suffix);
                if (!parsed) {
                    return std::nullopt;
                }
                form = Collected::Form::Continued;
                number = *parsed;
            }
        }
        if (base.empty() || (extended && quoted)) {
            return std::nullopt;
        }
        auto [entry, inserted] = collected.try_emplace(std::string(base));
        if (inserted) {
            entry->second.form = form;
            // The size after inserting is the name's rank by first appearance, starting at 1.
            // Entries are never removed, so ranks do not repeat.
            entry->second.order = collected.size();
        } else if (entry->second.form != form || form != Collected::Form::Continued) {
            // A name may come back only as a further numbered section: "a=1; a=2" and "a=1; a*0=2"
            // both end here.
            return std::nullopt;
        }
        if (!entry->second.sections.try_emplace(number, Section{std::move(value), extended})
                 .second) {
            return std::nullopt;
        }
    }

    // `collected` iterates by name, so the order of appearance has to be restored through the
    // ranks.
    std::vector<std::pair<std::size_t, MediaTypeParameter>> ordered;
    for (auto& [name, entry] : collected) {
        MediaTypeParameter parameter;
        parameter.name = name;
        std::uint32_t expected = 0;
        for (auto& [number, section] : entry.sections) {
            // Numbers must run 0, 1, 2 and so on. With sections 0 and 2, the second turn compares
            // 2 with 1 and refuses; a lone section 1 fails on the first turn.
            if (number != expected++) {
                return std::nullopt; // a gap in the continuations
            }
            std::string_view encoded = section.value;
            if (!section.extended) {
                // Plain and encoded sections may be mixed under one name: title*0*=utf-8''a%20;
                // title*1=b gives "a b".
                parameter.value.append(encoded);
                continue;
            }
            if (number == 0) {
                // charset'language'value; either part may be empty, the quotes may not.
                const auto first = encoded.find('\'');
                const auto second = first == std::string_view::npos ? std::string_view::npos
                                                                    : encoded.find('\'', first + 1);
                if (second == std::string_view::npos) {
                    return std::nullopt;
                }
                const std::string_view charset = encoded.substr(0, first);
                if (!std::all_of(charset.begin(), charset.end(), IsAttributeByte)) {
                    return std::nullopt;
                }
                // The charset is kept as a label only; the decoded bytes are not converted. The
                // language between the quotes is dropped.
                parameter.charset = charset;
                encoded = encoded.substr(second + 1);
            }
            // Each section is decoded by itself, so a percent escape split across two sections is
            // refused.
            const auto decoded = DecodeExtended(encoded);
            if (!decoded) {
                return std::nullopt;
            }
            parameter.value.append(*decoded);
        }
        ordered.emplace_back(entry.order, std::move(parameter));
    }
    // Ranks are distinct, so it does not matter that std::sort is not stable.
    std::sort(ordered.begin(), ordered.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [order, parameter] : ordered) {
        result.parameters.push_back(std::move(parameter));
    }
    return result;
}

std::string FormatMediaType(const MediaType& mediaType) {
    std::string out = mediaType.type;
    if (!mediaType.subtype.empty()) {
        out.push_back('/');
        out.append(mediaType.subtype);
    }
    for (const auto& parameter : mediaType.parameters) {
        out.append("; ");
        out.append(parameter.name);
        // An empty value counts as printable and is written as name="". A tab does not, and sends
        // the value to the encoded form.
        const bool printable =
            std::all_of(parameter.value.begin(), parameter.value.end(), [](char c) {
                const auto b = static_cast<unsigned char>(c);
                return b >= 0x20 && b < 0x7F;
            });
        if (printable) {
            out.push_back('=');
            out.append(QuoteIfNeeded(parameter.value));
            continue;
        }
        constexpr std::string_view kHex = "0123456789ABCDEF";
        out.append("*=");
        out.append(parameter.charset.empty() ? "utf-8" : parameter.charset);
        // The language is left empty, hence two quotes in a row. The parser needs both to find
        // where the value starts.
        out.append("''");
        for (const char c : parameter.value) {
            if (IsAttributeByte(c)) {
                out.push_back(c);
            } else {
                // High half first, then low: byte 0xC3 gives 12 and 3, written "%C3". A UTF-8
                // "café" becomes utf-8''caf%C3%A9, and a space in such a value becomes "%20".
                const auto b = static_cast<unsigned char>(c);
                out.push_back('%');
                out.push_back(kHex[b >> 4]);
                out.push_back(kHex[b & 0xF]);
            }
        }
    }
    return out;
}

} // namespace portico::files
