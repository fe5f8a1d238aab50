#pragma once
// Extension to content type: sixteen built-in rows overlaid once with the types the machine
// registers. Built on first use, exactly once, then only read; it never looks at file content.

#include "platform/RegisteredTypes.hpp"

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace portico::files {

class ContentTypeTable {
  public:
    // Hands every registered (extension, value) pair to the sink, in the source's order.
    using Source = std::function<void(const platform::RegisteredTypeSink&)>;

    explicit ContentTypeTable(Source source);
    ContentTypeTable(const ContentTypeTable&) = delete;
    ContentTypeTable& operator=(const ContentTypeTable&) = delete;

    // The machine's table, overlaid with platform::ForEachRegisteredType.
    static ContentTypeTable& Shared();

    // The type for an extension (dot included, possibly empty), or empty when there is none.
    // The first call builds the table; calls that arrive meanwhile wait for it. The view stays
    // valid for the table's life.
    std::string_view Lookup(std::string_view extension);

  private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const {
            return std::hash<std::string_view>{}(text);
        }
    };
    using Map = std::unordered_map<std::string, std::string, Hash, std::equal_to<>>;

    void Build();
    void LoadRegisteredTypes();
    void AddRegistered(std::string_view extension, std::string_view value);

    Source source_;
    std::once_flag built_;
    Map exact_;
    Map lowerCase_;
};

// The file service's lookup: ContentTypeTable::Shared().Lookup(extension).
std::string_view LookupByExtension(std::string_view extension);

} // namespace portico::files
