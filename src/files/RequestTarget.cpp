/*
 * Cuts a request target down to its raw path and checks the host it is addressed to.
 * RawRequestPath first refuses control bytes, then splits off a scheme and authority if present,
 * validates the host that applies, and finally drops query and fragment. Nothing is decoded or
 * copied: results are views into the caller's target or a literal, so the target must outlive
 * them.
 */
#include "files/RequestTarget.hpp"

#include "http/Ascii.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace portico::files {

namespace {

struct SplitTarget {
    std::string_view authority;
    std::string_view rest;
    bool absolute = false;
};

// Without a Host header, or with "://" in it, the target may carry scheme and authority.
SplitTarget SplitAbsoluteForm(std::string_view target, std::string_view hostHeader) {
    if (!hostHeader.empty() && target.find("://") == std::string_view::npos) {
        return {{}, target, false};
    }
    const auto slashes = target.find("//");
    if (slashes == std::string_view::npos ||
        target.substr(0, slashes).find('/') != std::string_view::npos) {
        return {{}, target, false};
    }
    const std::string_view afterSlashes = target.substr(slashes + 2);
    const auto slash = afterSlashes.find('/');
    const auto question = afterSlashes.find('?');
    if (slash == std::string_view::npos && question == std::string_view::npos) {
        return {afterSlashes, "/", true};
    }
    const auto end = (question != std::string_view::npos &&
                      (slash == std::string_view::npos || question < slash))
                         ? question
                         : slash;
    return {afterSlashes.substr(0, end), afterSlashes.substr(end), true};
}

bool IsDigits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Every request's Host passes through here, byte by byte: one table lookup each.
constexpr std::array<bool, 256> kAllowedHostBytes = [] {
    std::array<bool, 256> allowed{};
    for (int c = 0; c < 256; ++c) {
        allowed[c] = c >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                     (c >= '0' && c <= '9') ||
                     std::string_view("-._~!$&'()*+,:;<=>[]\"").find(static_cast<char>(c)) !=
                         std::string_view::npos;
    }
    return allowed;
}();

bool IsAllowedHostByte(unsigned char c) {
    return kAllowedHostBytes[c];
}

} // namespace

bool IsValidHost(std::string_view host) {
    if (const auto at = host.find('@'); at != std::string_view::npos) {
        host.remove_prefix(at + 1);
    }
    // A bracketed literal holds colons of its own, so the port is looked for only behind the ']'.
    if (!host.empty() && host.front() == '[') {
        const auto close = host.find(']');
        if (close == std::string_view::npos) {
            return false;
        }
        const std::string_view after = host.substr(close + 1);
        if (!std::all_of(after.begin(), after.end(),
                         [](char c) { return c == ':' || (c >= '0' && c <= '9'); })) {
            return false;
        }
    } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
        // An empty port passes, because all_of holds for no characters: "h:" is as valid as
        // "h:80".
        if (!IsDigits(host.substr(colon + 1))) {
            return false;
        }
    }
    for (std::size_t i = 0; i < host.size(); ++i) {
        const auto c = static_cast<unsigned char>(host[i]);
        if (c == '%') {
            if (i + 2 >= host.size()) {
                return false;
            }
            if (http::HexValue(host[i + 1]) < 0 || http::HexValue(host[i + 2]) < 0) {
                return false;
            }
            const int value = http::HexValue(host[i + 1]) * 16 + http::HexValue(host[i + 2]);
            // Escapes must stand for bytes from 0x80 up, with "%25" the one ASCII exception: "%C3"
            // passes, "%41" fails.
            if (value < 0x80 && host.substr(i, 3) != "%25") {
                return false;
            }
            i += 2;
            continue;
        }
        if (!IsAllowedHostByte(c)) {
            return false;
        }
    }
    return true;
}

std::string_view RawRequestPath(std::string_view target, std::string_view hostHeader) {
    const bool hasControlByte = std::any_of(target.begin(), target.end(), [](char c) {
        // Where char is signed, bytes from 0x80 up would be negative and count as control bytes
        // without this cast.
        const auto b = static_cast<unsigned char>(c);
        return b < 0x20 || b == 0x7F;
    });
    if (hasControlByte) {
        return {};
    }
    const SplitTarget split = SplitAbsoluteForm(target, hostHeader);
    // An authority in the target takes the place of the Host header, which is then not checked.
    if (!IsValidHost(split.absolute ? split.authority : hostHeader)) {
        return {};
    }
    std::string_view path = split.rest;
    const auto question = path.find('?');
    const auto hash = path.find('#');
    // A '#' ahead of the '?' ends the path: "/a#b?c" gives "/a". Otherwise the cut is at the '?',
    // or nowhere when the position is npos.
    if (hash != std::string_view::npos && (question == std::string_view::npos || hash < question)) {
        return path.substr(0, hash);
    }
    return path.substr(0, question);
}

} // namespace portico::files
