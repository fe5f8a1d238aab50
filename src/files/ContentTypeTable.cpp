/*
 * Answers a file extension with the content type to send, out of two maps filled side by side: one
 * keyed by the spelling as given, the other by its lower-case form. The first lookup runs the
 * build, which puts the built-in rows in and then lets the registered pairs overwrite them.
 * Registered values go through the media type parser, which drops unreadable ones and gives text
 * types a charset. After the build the maps are only read, so lookups need no lock.
 */
#include "files/ContentTypeTable.hpp"

#include "files/MediaType.hpp"
#include "files/UnicodeLowerCase.hpp"

#include <array>
#include <utility>

namespace portico::files {

namespace {

constexpr std::string_view kUtf8Charset = "utf-8";

struct BuiltInRow {
    std::string_view extension;
    std::string_view type;
};

// The keys are lower case already, so Build can put the same key into both maps.
constexpr std::array<BuiltInRow, 16> kBuiltInRows = {{
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".xml", "text/xml; charset=utf-8"},
}};

std::string LowerCaseExtension(std::string_view extension) {
    std::string lower;
    lower.reserve(extension.size());
    AppendLowerCase(extension, lower);
    return lower;
}

// The value as it will be sent, or nothing when the registration is to be skipped.
std::optional<std::string> StoredValue(std::string_view value) {
    auto mediaType = ParseMediaType(value);
    if (!mediaType) {
        return std::nullopt;
    }
    const MediaTypeParameter* charset = mediaType->Find("charset");
    if (!value.starts_with("text/") || (charset != nullptr && !charset->value.empty())) {
        return std::string(value);
    }
    // A text type without a charset would let browsers guess; the files are taken as UTF-8.
    if (charset != nullptr) {
        // `charset` points into this vector and must not be read after the erase. Example:
        // text/html; charset="" loses its empty parameter here and leaves as text/html;
        // charset=utf-8.
        std::erase_if(mediaType->parameters,
                      [](const MediaTypeParameter& p) { return p.name == "charset"; });
    }
    mediaType->parameters.push_back({"charset", std::string(kUtf8Charset), {}});
    return FormatMediaType(*mediaType);
}

} // namespace

ContentTypeTable::ContentTypeTable(Source source) : source_(std::move(source)) {}

ContentTypeTable& ContentTypeTable::Shared() {
    static ContentTypeTable table(
        [](const platform::RegisteredTypeSink& sink) { platform::ForEachRegisteredType(sink); });
    return table;
}

std::string_view ContentTypeTable::Lookup(std::string_view extension) {
    std::call_once(built_, [this] { Build(); });
    // The exact spelling goes first, so two registrations that differ only in case keep their own
    // types. With the built-in rows alone, ".GIF" misses here and is found below as ".gif".
    if (const auto exact = exact_.find(extension); exact != exact_.end()) {
        return exact->second;
    }
    if (const auto lower = lowerCase_.find(LowerCaseExtension(extension));
        lower != lowerCase_.end()) {
        return lower->second;
    }
    return {};
}

void ContentTypeTable::Build() {
    // A source that throws leaves the once-flag unset, and the next lookup builds again; clearing
    // drops what the broken attempt left.
    exact_.clear();
    lowerCase_.clear();
    for (const auto& row : kBuiltInRows) {
        exact_.emplace(row.extension, row.type);
        lowerCase_.emplace(row.extension, row.type);
    }
    LoadRegisteredTypes();
}

void ContentTypeTable::LoadRegisteredTypes() {
    if (!source_) {
        return;
    }
    source_([this](std::string_view extension, std::string_view value) {
        AddRegistered(extension, value);
    });
}

void ContentTypeTable::AddRegistered(std::string_view extension, std::string_view value) {
    if (extension.size() < 2 || extension.front() != '.') {
        return;
    }
    // Some machines register .js as plain text; scripts served that way would not run.
    if (extension == ".js" && (value == "text/plain" || value == "text/plain; charset=utf-8")) {
        return;
    }
    auto stored = StoredValue(value);
    if (!stored) {
        return;
    }
    // The copy has to come before the move below. A registered ".HTML" replaces ".html" in the
    // lower-case map only: ".html" still finds its exact row, while ".Html" gets the registered
    // type.
    exact_.insert_or_assign(std::string(extension), *stored);
    lowerCase_.insert_or_assign(LowerCaseExtension(extension), std::move(*stored));
}

std::string_view LookupByExtension(std::string_view extension) {
    return ContentTypeTable::Shared().Lookup(extension);
}

} // namespace portico::files
