#pragma once
// The nine methods the service knows, in a fixed order: a method's position is its index in the
// route table and everywhere else. Names compare byte for byte, case-sensitively.

#include <array>
#include <string_view>

namespace portico::web {

enum class Method { Get, Head, Post, Put, Delete, Connect, Options, Trace, Patch };

inline constexpr std::array<std::string_view, 9> kMethodNames = {
    "GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH"};

// The index of the method text in the list, or -1 when it is not there.
int MethodIndex(std::string_view text);

} // namespace portico::web
