#pragma once
// The box printed once when the service starts listening: address, handler count, process
// facts. Composing it is pure (a string for given values); printing picks the writer from the
// console facts and the environment and writes the box in one call.

#include "platform/Console.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace portico::launcher {

inline constexpr std::string_view kFrameColor = "\x1b[90m"; // dark grey
inline constexpr std::string_view kValueColor = "\x1b[96m"; // bright cyan
inline constexpr std::string_view kResetColor = "\x1b[0m";

// Columns between the borders' inner blanks.
inline constexpr int kBannerContentWidth = 49;

// The marker of a worker process, which must not print the box again. The service forks no
// workers (the box says "Prefork Disabled"), but a process started with it set to "1" is
// still taken for one and prints no box.
inline constexpr const char* kWorkerProcessVariable = "PORTICO_WORKER_PROCESS";

// Centred in the content width by byte length, padded with blanks on both sides.
std::string CenterPlain(std::string_view text);
// Centred by display width, the text in the value colour and the padding in the frame colour.
std::string CenterColored(std::string_view text);
// Dots up to the field width, a blank, then the value in the value colour ("Disabled" stays
// in the frame colour).
std::string DottedValue(std::string_view text, int fieldWidth);

// "Portico " and the version: the name of the web-service layer shown as the box's title.
std::string_view BannerTitle();

struct BannerValues {
    std::string_view title;
    std::string_view localAddress; // "0.0.0.0:5500"
    bool secure = false;
    std::uint32_t handlerCount = 0;
    std::uint32_t processId = 0;
};

// The whole output with colour sequences: an empty line, eight box lines, an empty line.
std::string ComposeStartupBanner(const BannerValues& values);

enum class BannerWriterKind {
    Nothing,    // the worker marker is set: no box at all
    ColorStrip, // the box without escape sequences
    ColorWriter // the sequences go to a console or terminal that shows them
};

struct BannerEnvironment {
    std::optional<std::string> term;
    std::optional<std::string> noColor;
    std::optional<std::string> workerMarker;
};

BannerWriterKind SelectBannerWriter(const platform::ConsoleFacts& facts,
                                    const BannerEnvironment& environment);

// Reads the environment, the console facts and the process ID, then writes the box.
void PrintStartupBanner(std::string_view localAddress, bool secure, std::uint32_t handlerCount);

} // namespace portico::launcher
