#pragma once
// Console writers that need no console: one that drops ANSI escape sequences before passing
// text on (files, pipes, dumb terminals), and standard output as a writer. Neither prints
// anything of its own.

#include "platform/Console.hpp"

#include <string>
#include <string_view>

namespace portico::launcher {

// Every byte except escape sequences: ESC "[" up to and including the final byte, or ESC and
// the one byte after it.
std::string StripColorSequences(std::string_view bytes);

class ColorStripWriter final : public platform::ByteWriter {
  public:
    explicit ColorStripWriter(platform::ByteWriter& target) : target_(target) {}

    // The stripped text goes on in one write, so a reader of a pipe sees the box whole.
    void Write(std::string_view bytes) override;

  private:
    platform::ByteWriter& target_;
};

class StandardOutputWriter final : public platform::ByteWriter {
  public:
    void Write(std::string_view bytes) override;
};

} // namespace portico::launcher
