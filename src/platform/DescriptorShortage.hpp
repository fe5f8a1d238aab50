#pragma once
// Descriptors kept open for reuse are lent back when the process runs short of them: whoever
// keeps idle handles registers a lender, and an open or an accept that failed for want of
// descriptors asks the lenders to close some before it tries again. Knows nothing of what a
// lender keeps, and never closes anything itself.

#include "platform/Result.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <system_error>

namespace portico::platform {

// Whether the error says the process, or the system, has no descriptor left to give: EMFILE and
// ENFILE; on Windows ERROR_TOO_MANY_OPEN_FILES, ERROR_NO_SYSTEM_RESOURCES and WSAEMFILE. It
// compares numbers and addresses only and never calls into the error's category: a sanitizer
// build checks the first call into each category through a pipe, which it cannot make then.
bool IsDescriptorShortage(std::error_code error);

// How many descriptors the process keeps free for its own brief needs (a new connection's
// socket, a large file's second handle, a pipe) once it is near its limit.
inline constexpr std::size_t kDescriptorHeadroom = 32;

// Whether a descriptor just given out lies within kDescriptorHeadroom of the process's limit.
// Linux gives out the lowest free number, so every number below it is taken: the process is
// about to run out, and whoever keeps idle handles should give some back before it does. Never
// on Windows, whose handles have no such limit.
bool NearDescriptorLimit(std::intptr_t descriptor);

// Asks the lenders, one after another, to close idle handles; true when any was closed. One
// shortage at a time is relieved, so threads that run short together do not all empty the
// lenders for what one batch would have covered.
bool RelieveDescriptorShortage();

// Runs `open` (which returns a Result) again for as long as it fails for want of descriptors
// and the lenders still have idle handles to close. Its last result otherwise.
template <class Open> auto RetryOnDescriptorShortage(Open open) {
    for (;;) {
        auto result = open();
        if (result || !IsDescriptorShortage(result.Error()) || !RelieveDescriptorShortage()) {
            return result;
        }
    }
}

// One lender, asked for as long as this object lives. `giveBack` closes some handles that
// nothing is using and returns how many it closed; it is called on whichever thread ran short,
// never twice at once, and must not create or destroy a lender.
class DescriptorLender {
  public:
    explicit DescriptorLender(std::function<std::size_t()> giveBack);
    ~DescriptorLender();
    DescriptorLender(const DescriptorLender&) = delete;
    DescriptorLender& operator=(const DescriptorLender&) = delete;

  private:
    friend bool RelieveDescriptorShortage();
    std::function<std::size_t()> giveBack_;
};

} // namespace portico::platform
