#pragma once
// Which Unicode code points quoted failure texts show as they are: letters, marks, numbers,
// punctuation, symbols and the ASCII blank. The table is generated; it knows nothing of bytes.

namespace portico::http {

bool IsPrintableCodePoint(char32_t codePoint);

} // namespace portico::http
