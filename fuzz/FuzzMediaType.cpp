// Content-type values as the machine registers them: the media-type parser and formatter on
// the whole input, and the mime.types reader feeding the content-type table line by line.
//
// Properties: a parsed value formats to text that parses to the same type and parameters, and
// formatting is stable; every extension the table then answers for carries a value that parses,
// with a charset on every text type.

#include "files/ContentTypeTable.hpp"
#include "files/MediaType.hpp"
#include "platform/RegisteredTypes.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "FuzzSupport.hpp"

namespace {

using namespace portico;
using fuzz::Expect;
using fuzz::Fail;

// Empty text passes, so callers for which empty is wrong test for that separately. Control
// characters, space, DEL and bytes from 0x80 up fail, as do capitals and the listed separators:
// "x-icon" passes, "X-Icon" and "a/b" do not.
bool IsLowerToken(std::string_view text) {
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b <= 0x20 || b >= 0x7F || (c >= 'A' && c <= 'Z') ||
            std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos) {
            return false;
        }
    }
    return true;
}

// Parameters are compared by position and exact case, so the same pairs in another order count as
// different.
bool SameMeaning(const files::MediaType& a, const files::MediaType& b) {
    if (a.type != b.type || a.subtype != b.subtype || a.parameters.size() != b.parameters.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.parameters.size(); ++i) {
        if (a.parameters[i].name != b.parameters[i].name ||
            a.parameters[i].value != b.parameters[i].value) {
            return false;
        }
    }
    return true;
}

// Text that does not parse ends the check, since the properties cover accepted values only.
void CheckMediaType(std::string_view text) {
    const auto parsed = files::ParseMediaType(text);
    if (!parsed) {
        return;
    }
    Expect(!parsed->type.empty() && IsLowerToken(parsed->type), "type", parsed->type);
    // Unlike the type, the subtype may be empty here.
    Expect(IsLowerToken(parsed->subtype), "subtype", parsed->subtype);
    // The '*' of RFC 2231 names, such as title*0, must not survive into a parsed name.
    for (const auto& parameter : parsed->parameters) {
        Expect(!parameter.name.empty() && IsLowerToken(parameter.name) &&
                   parameter.name.find('*') == std::string::npos,
               "parameter name", parameter.name);
    }
    const std::string formatted = files::FormatMediaType(*parsed);
    const auto again = files::ParseMediaType(formatted);
    // The null test comes first because SameMeaning needs both values. The dereference after this
    // block relies on Fail not returning.
    if (!again || !SameMeaning(*parsed, *again)) {
        Fail("a formatted media type reads differently", formatted);
    }
    Expect(files::FormatMediaType(*again) == formatted, "formatting is not stable", formatted);
}

// Keeps the reader's pairs in a vector, so that the table can be filled from them and then asked
// about each one.
void CheckRegisteredTypes(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> registered;
    platform::ForEachTypeInMimeTypesText(text, [&](std::string_view extension,
                                                   std::string_view value) {
        // A dot and at least one more character: ".c" passes, "." alone fails.
        Expect(extension.size() >= 2 && extension.front() == '.', "extension", extension);
        Expect(extension.find_first_of(" \t\r\v\f\n#") == std::string_view::npos &&
                   value.find_first_of(" \t\r\v\f\n#") == std::string_view::npos && !value.empty(),
               "a field with a separator", value);
        registered.emplace_back(extension, value);
    });
    files::ContentTypeTable table([&](const platform::RegisteredTypeSink& sink) {
        for (const auto& [extension, value] : registered) {
            sink(extension, value);
        }
    });
    for (const auto& [extension, value] : registered) {
        // If an extension was registered twice, the answer may stem from the other entry, so it is
        // parsed on its own and not compared with this value.
        const std::string_view answer = table.Lookup(extension);
        if (answer.empty()) {
            // No answer is accepted only for a value that the parser rejects too.
            Expect(!files::ParseMediaType(value), "a valid registration was dropped", value);
            continue;
        }
        const auto parsed = files::ParseMediaType(answer);
        if (!parsed) {
            Fail("the table answers with a value that does not parse", answer);
        }
        // A bare "text/plain" fails here, while "text/plain; charset=utf-8" passes.
        if (answer.starts_with("text/")) {
            const files::MediaTypeParameter* charset = parsed->Find("charset");
            Expect(charset != nullptr && !charset->value.empty(), "a text type without charset",
                   answer);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    CheckMediaType(text);
    CheckRegisteredTypes(text);
    return 0;
}
