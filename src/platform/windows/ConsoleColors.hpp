#pragma once
// Turning the banner's ANSI colour sequences into console text attributes, for consoles that
// do not render the sequences themselves. The console itself sits behind ConsoleTarget, so
// the rules here never touch a real console.

#include "platform/Console.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace portico::platform {

// The console operations the colour writer needs.
class ConsoleTarget {
  public:
    virtual ~ConsoleTarget() = default;
    virtual void WriteText(std::string_view utf8) = 0;
    virtual std::uint16_t CurrentAttributes() = 0;
    virtual void SetAttributes(std::uint16_t attributes) = 0;
};

// The attributes one select-graphic-rendition parameter gives: 90 dark grey and 96 bright
// cyan on the current background, 0 (or an empty parameter) the reset attributes. Any other
// parameter leaves the attributes as they are.
std::uint16_t AttributesForColorParameter(std::string_view parameter, std::uint16_t current,
                                          std::uint16_t reset);

// Writes the text between escape sequences to the target and applies "ESC [ ... m" as
// attributes. Other sequences are dropped. A sequence split between two writes is completed
// by the next write.
class ConsoleColorWriter final : public ByteWriter {
  public:
    // Records the target's current attributes as the ones a reset returns to.
    explicit ConsoleColorWriter(ConsoleTarget& target);

    void Write(std::string_view bytes) override;

  private:
    enum class State { Text, Escape, Parameters };

    void ApplyParameters(char final);

    ConsoleTarget& target_;
    std::uint16_t resetAttributes_;
    State state_ = State::Text;
    std::string parameters_;
};

// The name rules of an MSYS or Cygwin terminal's pipe, e.g.
// "\msys-1888ae32e00d56aa-pty0-to-master".
bool IsCygwinPtyPipeName(std::wstring_view name);

} // namespace portico::platform
