#pragma once
// The engine's names for the one copy of the ASCII helpers, which lives in platform/ because
// the Windows file-name rules compare device names with it too.

#include "platform/Ascii.hpp"

namespace portico::http {

using platform::EqualsIgnoringCase;
using platform::HexValue;
using platform::LowerAscii;
using platform::UpperAscii;

} // namespace portico::http
