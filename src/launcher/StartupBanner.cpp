/*
 * Composes the startup box as one string with colour sequences and writes it through a writer that
 * suits the output. PrintStartupBanner gathers the environment and console facts, lets
 * SelectBannerWriter choose, and stops before composing if nothing is to be shown. Colours are
 * always composed in and stripped afterwards if unwanted, so the layout exists once. Each row must
 * fill the same number of columns between its bars, although colour sequences and box characters
 * take more bytes than columns.
 */
#include "launcher/StartupBanner.hpp"

#include "launcher/ColorStripWriter.hpp"
#include "platform/Environment.hpp"

#include <algorithm>
#include <array>
#include <memory>

namespace portico::launcher {

namespace {

constexpr std::string_view kHorizontal = "─";
// The content width of 49 plus the blank inside each bar; changing one means changing the other
// and the field widths of the dotted rows.
constexpr int kBorderLength = 51;

int DisplayWidth(std::string_view text) {
    // Columns are counted per code point: UTF-8 continuation bytes take no column of their
    // own. Wide characters are not told apart; the title is ASCII.
    int width = 0;
    for (const char c : text) {
        // Continuation bytes have 10 as their top bits, so "é" (C3 A9) counts once.
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
            ++width;
        }
    }
    return width;
}

std::string Border(std::string_view left, std::string_view right) {
    std::string line(" ");
    line.append(left);
    for (int i = 0; i < kBorderLength; ++i) {
        line.append(kHorizontal);
    }
    line.append(right);
    return line;
}

} // namespace

std::string CenterPlain(std::string_view text) {
    // Halving rounds down, so an even length leaves the row one column short: 20 bytes get 14
    // blanks on each side, 48 in all, and the check below adds the last. Text longer than the
    // content width is not cut and pushes the right bar out.
    const int pad = std::max(0, (kBannerContentWidth - static_cast<int>(text.size())) / 2);
    std::string result(static_cast<std::size_t>(pad), ' ');
    result.append(text);
    result.append(static_cast<std::size_t>(pad), ' ');
    if (result.size() < static_cast<std::size_t>(kBannerContentWidth)) {
        result.push_back(' ');
    }
    return result;
}

std::string CenterColored(std::string_view text) {
    const int width = DisplayWidth(text);
    const int pad = std::max(0, (kBannerContentWidth - width) / 2);
    std::string result(static_cast<std::size_t>(pad), ' ');
    result.append(kValueColor).append(text).append(kFrameColor);
    result.append(static_cast<std::size_t>(pad), ' ');
    // Parity stands in for a size check, because `result` also holds the bytes of the colour
    // sequences. A width of 12 gets 18 blanks on each side, 48 columns, and needs one more; an odd
    // width comes out at 49 exactly.
    if (width - 10 < kBannerContentWidth && width % 2 == 0) {
        result.push_back(' ');
    }
    return result;
}

std::string DottedValue(std::string_view text, int fieldWidth) {
    // The field covers dots and value but not the blank between them: "12" in a field of 14 gives
    // 12 dots, a blank and the value, 15 columns. A value longer than the field gets no dots and
    // widens the row.
    const int dots = std::max(0, fieldWidth - static_cast<int>(text.size()));
    std::string result(static_cast<std::size_t>(dots), '.');
    result.push_back(' ');
    if (text == "Disabled") {
        result.append(text);
    } else {
        result.append(kValueColor).append(text).append(kFrameColor);
    }
    return result;
}

std::string_view BannerTitle() {
    return "Portico " PORTICO_VERSION_TEXT;
}

std::string ComposeStartupBanner(const BannerValues& values) {
    std::string_view host = values.localAddress;
    std::string_view port;
    // The last colon separates the port, so "[::]:5500" keeps "[::]" as its host. Without a colon
    // the whole address is the host and the port stays empty.
    if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
        port = host.substr(colon + 1);
        host = host.substr(0, colon);
    }
    if (host.empty()) {
        host = "0.0.0.0";
    }
    const std::string scheme = values.secure ? "https" : "http";
    const std::string pageLine = scheme + "://127.0.0.1:" + std::string(port);
    const std::string boundLine =
        "(bound on host " + std::string(host) + " and port " + std::string(port) + ")";

    const std::array<std::string, 8> lines = {
        std::string(kFrameColor) + Border("┌", "┐"),
        " │ " + CenterColored(values.title) + " │",
        " │ " + CenterPlain(pageLine) + " │",
        " │ " + CenterPlain(boundLine) + " │",
        " │" + std::string(kBorderLength, ' ') + "│",
        " │ Handlers " + DottedValue(std::to_string(values.handlerCount), 14) + "  Processes " +
            DottedValue("1", 12) + " │",
        " │ Prefork ." + DottedValue("Disabled", 14) + "  PID ...." +
            DottedValue(std::to_string(values.processId), 14) + " │",
        Border("└", "┘") + std::string(kResetColor),
    };

    std::string output("\n");
    for (const std::string& line : lines) {
        output.append(kFrameColor).append(line).append(" \n");
    }
    output.push_back('\n');
    return output;
}

BannerWriterKind SelectBannerWriter(const platform::ConsoleFacts& facts,
                                    const BannerEnvironment& environment) {
    // The order is the precedence: the worker marker beats everything, and a wish for no colour
    // beats a console that could show it. An unset variable compares unequal to any text and so
    // falls through.
    if (environment.workerMarker == "1") {
        return BannerWriterKind::Nothing;
    }
    if (environment.term == "dumb" || environment.noColor == "1") {
        return BannerWriterKind::ColorStrip;
    }
    if (facts.isConsole || facts.cygwinPtyPipe) {
        return BannerWriterKind::ColorWriter;
    }
    return BannerWriterKind::ColorStrip;
}

void PrintStartupBanner(std::string_view localAddress, bool secure, std::uint32_t handlerCount) {
    // All three fields have the same type, so a swapped order would still compile; it must follow
    // the struct's.
    const BannerEnvironment environment{platform::EnvironmentVariable("TERM"),
                                        platform::EnvironmentVariable("NO_COLOR"),
                                        platform::EnvironmentVariable(kWorkerProcessVariable)};
    const BannerWriterKind kind =
        SelectBannerWriter(platform::InspectStandardOutput(), environment);
    if (kind == BannerWriterKind::Nothing) {
        return;
    }
    const std::string output = ComposeStartupBanner(
        {BannerTitle(), localAddress, secure, handlerCount, platform::CurrentProcessId()});

    StandardOutputWriter standardOutput;
    if (kind == BannerWriterKind::ColorStrip) {
        ColorStripWriter(standardOutput).Write(output);
        return;
    }
    // A console that cannot render the sequences gets a writer that turns them into console
    // attributes; everything else that shows colours takes the sequences as they are.
    const std::unique_ptr<platform::ByteWriter> consoleWriter = platform::MakeConsoleColorWriter();
    if (consoleWriter) {
        consoleWriter->Write(output);
    } else {
        standardOutput.Write(output);
    }
}

} // namespace portico::launcher
