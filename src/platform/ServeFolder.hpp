#pragma once
// portico-here.exe, the program behind Explorer's "Serve with Portico" verb (Windows only): it
// makes the folder its command line names the working directory and runs the portico.exe beside
// it there. The folder's name reaches no shell, so no character in it can change the command.

namespace portico::platform {

// Returns Portico's exit status, or 1 when Portico could not be started in the folder. When the
// console was made for this program alone and would vanish with an error on it, it asks for
// Enter first.
int RunServeFolder();

} // namespace portico::platform
