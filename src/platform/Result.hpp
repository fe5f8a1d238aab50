#pragma once
// A value or the system error that prevented it. Every fallible platform call returns one,
// so a caller can never lose the reason a call failed.

#include <optional>
#include <system_error>
#include <utility>

namespace portico::platform {

template <class T> class Result {
  public:
    Result(T value) : value_(std::move(value)) {}
    Result(std::error_code error) : error_(error) {}

    bool HasValue() const {
        return value_.has_value();
    }
    explicit operator bool() const {
        return value_.has_value();
    }
    T& operator*() {
        return *value_;
    }
    const T& operator*() const {
        return *value_;
    }
    T* operator->() {
        return &*value_;
    }
    const T* operator->() const {
        return &*value_;
    }
    std::error_code Error() const {
        return error_;
    }

  private:
    std::optional<T> value_;
    std::error_code error_;
};

} // namespace portico::platform
