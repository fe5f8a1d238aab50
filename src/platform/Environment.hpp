#pragma once
// Facts about the running process: environment variables, process ID, working directory,
// descriptor limits and the processors it may use. Nothing here changes the process beyond its
// open-file limit, its broken-pipe signal and handing freed memory back to the system.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace portico::platform {

// The variable's value as UTF-8, or nothing when it is not set.
std::optional<std::string> EnvironmentVariable(const char* name);

std::uint32_t CurrentProcessId();

// The working directory as UTF-8 without a trailing separator, or nothing when the system
// cannot tell it.
std::optional<std::string> WorkingDirectory();

// The character that separates names in a file path handed to the file system.
char PathSeparator();

// Lifts the soft open-file limit to the hard one so the connection limit, not a default of
// 1024 descriptors, decides how many clients are served. A no-op where there is no such limit.
void RaiseOpenFileLimit();

// How many descriptors the process may hold at once: its soft open-file limit as it is now, so
// after RaiseOpenFileLimit the hard one. Nothing where the system sets no such limit (Windows,
// or an unlimited one).
std::optional<std::size_t> OpenFileLimit();

// A peer that resets its connection, or a closed output pipe, must come back as an error from
// the write, not end the process: sendfile and write to a pipe have no per-call way to say so.
// A no-op where broken pipes raise no signal.
void IgnoreBrokenPipeSignal();

// How many file descriptors the process holds, where the system can tell cheaply (Linux:
// /proc/self/fd). Windows gives nothing: its handle count includes threads and events too.
std::optional<std::size_t> OpenDescriptorCount();

// How many processors the process may run on (its affinity mask, which `taskset` or a container
// narrows), at least one. The machine's processor count would start threads that can only take
// turns on the same core.
unsigned UsableProcessorCount();

// Hands memory the allocator holds free back to the system, after many connections ended at
// once; the allocator keeps freed memory below its heap's top otherwise. Costs a walk of the
// heap: call it rarely. A no-op where the system's heap returns free pages by itself.
void ReturnFreedMemory();

} // namespace portico::platform
