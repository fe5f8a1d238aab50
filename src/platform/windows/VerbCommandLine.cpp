/*
 * Extracts the single folder argument from a raw command line, skipping the program name first.
 * The result is a view into the caller's text, so that text must outlive it.
 */
#include "platform/windows/VerbCommandLine.hpp"

namespace portico::platform {

namespace {

constexpr std::wstring_view kBlanks = L" \t";

std::wstring_view SkipBlanks(std::wstring_view text) {
    const auto start = text.find_first_not_of(kBlanks);
    return start == std::wstring_view::npos ? std::wstring_view() : text.substr(start);
}

} // namespace

std::optional<std::wstring_view> VerbFolder(std::wstring_view commandLine) {
    // The program's own name follows the simpler rule Windows applies to it: quoted up to the
    // next quote, otherwise up to the first blank.
    std::wstring_view rest;
    if (commandLine.starts_with(L'"')) {
        const auto close = commandLine.find(L'"', 1);
        if (close == std::wstring_view::npos) {
            return std::nullopt;
        }
        rest = commandLine.substr(close + 1);
    } else {
        const auto blank = commandLine.find_first_of(kBlanks);
        rest = blank == std::wstring_view::npos ? std::wstring_view() : commandLine.substr(blank);
    }
    rest = SkipBlanks(rest);

    std::wstring_view folder;
    if (rest.starts_with(L'"')) {
        const auto close = rest.find(L'"', 1);
        if (close == std::wstring_view::npos || !SkipBlanks(rest.substr(close + 1)).empty()) {
            return std::nullopt;
        }
        folder = rest.substr(1, close - 1);
    } else {
        // Unquoted text keeps its inner blanks: C:\My Files stays one folder. With nothing left,
        // npos + 1 wraps to 0 and the folder comes out empty.
        folder = rest.substr(0, rest.find_last_not_of(kBlanks) + 1);
        if (folder.find(L'"') != std::wstring_view::npos) {
            return std::nullopt;
        }
    }
    if (folder.empty()) {
        return std::nullopt;
    }
    return folder;
}

} // namespace portico::platform
