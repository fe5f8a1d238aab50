/*
 * Translates text carrying ANSI colour sequences into plain writes and attribute changes on a
 * ConsoleTarget. Write is a state machine whose state and collected parameters outlast the call,
 * so a sequence split between two calls is still recognised. Text between sequences goes out
 * before the next attribute change, which keeps colours and text in step. The pipe name check at
 * the end stands apart and uses none of this state.
 */
#include "platform/windows/ConsoleColors.hpp"

#include <array>

namespace portico::platform {

namespace {

constexpr std::uint16_t kBackgroundMask = 0x00F0;
constexpr std::uint16_t kDarkGrey = 0x0008;   // foreground intensity alone
constexpr std::uint16_t kBrightCyan = 0x000B; // foreground intensity, green and blue

} // namespace

// The background bits survive a colour change: 90 turns 0x001F into 0x0018. Parameters not handled
// here leave the attributes as they were.
std::uint16_t AttributesForColorParameter(std::string_view parameter, std::uint16_t current,
                                          std::uint16_t reset) {
    if (parameter.empty() || parameter == "0") {
        return reset;
    }
    if (parameter == "90") {
        return static_cast<std::uint16_t>((current & kBackgroundMask) | kDarkGrey);
    }
    if (parameter == "96") {
        return static_cast<std::uint16_t>((current & kBackgroundMask) | kBrightCyan);
    }
    return current;
}

// The attributes found now are what a later reset restores, so colours set before construction
// count as the default.
ConsoleColorWriter::ConsoleColorWriter(ConsoleTarget& target)
    : target_(target), resetAttributes_(target.CurrentAttributes()) {}

void ConsoleColorWriter::Write(std::string_view bytes) {
    std::size_t textStart = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const char byte = bytes[i];
        switch (state_) {
        case State::Text:
            if (byte == '\x1b') {
                if (i > textStart) {
                    target_.WriteText(bytes.substr(textStart, i - textStart));
                }
                state_ = State::Escape;
            }
            break;
        case State::Escape:
            if (byte == '[') {
                parameters_.clear();
                state_ = State::Parameters;
            } else {
                // An escape not followed by a bracket is dropped together with the byte after it.
                state_ = State::Text;
                textStart = i + 1;
            }
            break;
        case State::Parameters:
            if (IsSequenceFinalByte(byte)) {
                ApplyParameters(byte);
                state_ = State::Text;
                textStart = i + 1;
            } else {
                parameters_.push_back(byte);
            }
            break;
        }
    }
    // Sends the text after the last sequence. When the call ends inside a sequence there is none,
    // and the next call picks up from the saved state.
    if (state_ == State::Text && textStart < bytes.size()) {
        target_.WriteText(bytes.substr(textStart));
    }
}

void ConsoleColorWriter::ApplyParameters(char final) {
    if (final != 'm') {
        return;
    }
    std::uint16_t attributes = target_.CurrentAttributes();
    std::string_view rest = parameters_;
    // Parameters apply left to right, each to the result of the one before: "0;96" resets, then
    // sets bright cyan on the reset background. An empty list still makes one pass and so resets.
    for (;;) {
        const std::size_t separator = rest.find(';');
        attributes =
            AttributesForColorParameter(rest.substr(0, separator), attributes, resetAttributes_);
        if (separator == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(separator + 1);
    }
    target_.SetAttributes(attributes);
}

// Accepts names such as \cygwin-1a2b-pty0-to-master, split at the dashes into five parts. Anything
// after a fifth dash is ignored; fewer than five parts fail.
bool IsCygwinPtyPipeName(std::wstring_view name) {
    std::array<std::wstring_view, 5> parts;
    std::size_t count = 0;
    while (count < parts.size()) {
        const std::size_t dash = name.find(L'-');
        parts[count++] = name.substr(0, dash);
        if (dash == std::wstring_view::npos) {
            break;
        }
        name.remove_prefix(dash + 1);
    }
    if (count < parts.size()) {
        return false;
    }
    const std::wstring_view first = parts[0];
    const bool knownPrefix = first == L"\\msys" || first == L"\\cygwin" ||
                             first == L"\\Device\\NamedPipe\\msys" ||
                             first == L"\\Device\\NamedPipe\\cygwin";
    return knownPrefix && !parts[1].empty() && parts[2].starts_with(L"pty") &&
           (parts[3] == L"from" || parts[3] == L"to") && parts[4] == L"master";
}

} // namespace portico::platform
