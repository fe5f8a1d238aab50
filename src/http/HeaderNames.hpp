#pragma once
// The header names that reading a request treats apart from the rest: those with an effect of
// their own in a head, and those that may not arrive in a trailer section. Names are compared
// ignoring ASCII letter case; nothing here looks at values.

#include "http/Ascii.hpp"

#include <algorithm>
#include <iterator>
#include <string_view>

namespace portico::http {

enum class SpecialHeader {
    None, // an ordinary header, kept in the request's list
    Host,
    UserAgent, // taken out of the list; nothing uses its value
    ContentType,
    ContentLength,
    ContentEncoding,
    TransferEncoding,
    Connection,
    Trailer,
};

// Told apart by first letter before a full comparison: most names of a head are ordinary, and
// this runs for every header line.
constexpr SpecialHeader ClassifyHeaderName(std::string_view name) {
    if (name.empty()) {
        return SpecialHeader::None;
    }
    switch (LowerAscii(name.front())) {
    case 'h':
        return EqualsIgnoringCase(name, "Host") ? SpecialHeader::Host : SpecialHeader::None;
    case 'u':
        return EqualsIgnoringCase(name, "User-Agent") ? SpecialHeader::UserAgent
                                                      : SpecialHeader::None;
    case 'c':
        if (EqualsIgnoringCase(name, "Content-Type")) {
            return SpecialHeader::ContentType;
        }
        if (EqualsIgnoringCase(name, "Content-Length")) {
            return SpecialHeader::ContentLength;
        }
        if (EqualsIgnoringCase(name, "Connection")) {
            return SpecialHeader::Connection;
        }
        if (EqualsIgnoringCase(name, "Content-Encoding")) {
            return SpecialHeader::ContentEncoding;
        }
        return SpecialHeader::None;
    case 't':
        if (EqualsIgnoringCase(name, "Transfer-Encoding")) {
            return SpecialHeader::TransferEncoding;
        }
        return EqualsIgnoringCase(name, "Trailer") ? SpecialHeader::Trailer : SpecialHeader::None;
    default:
        return SpecialHeader::None;
    }
}

// Fields that decide how a message is framed, routed or authorised may not arrive after the
// body, where they could contradict what the head already settled.
constexpr bool IsForbiddenTrailer(std::string_view name) {
    constexpr std::string_view kForbidden[] = {
        "Authorization",
        "Connection",
        "Content-Encoding",
        "Content-Length",
        "Content-Range",
        "Content-Type",
        "Expect",
        "Host",
        "Keep-Alive",
        "Max-Forwards",
        "Proxy-Authenticate",
        "Proxy-Authorization",
        "Proxy-Connection",
        "Range",
        "TE",
        "Trailer",
        "Transfer-Encoding",
        "WWW-Authenticate",
    };
    return std::any_of(
        std::begin(kForbidden), std::end(kForbidden),
        [&](std::string_view forbidden) { return EqualsIgnoringCase(name, forbidden); });
}

} // namespace portico::http
