// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace korvane {

// One error of the engine: the enumeration it belongs to ("ASRError", "AsrModelsError",
// "ModelError", "FileError", ...), the index of its case in that enumeration, and the
// fixed user-facing description with its payload filled in. Each enumeration provides
// factory functions that build these (see AsrModelsError.h and friends).
struct Error {
    std::string domain;
    int code = 0;
    std::string description;

    bool is(std::string_view d, int c) const { return domain == d && code == c; }
    template <class E> bool is(std::string_view d, E c) const { return is(d, static_cast<int>(c)); }
};

// The error of work that stopped because its stop token asked it to.
inline Error cancellationError()
{
    return { "CancellationError", 0, "The operation was cancelled." };
}

// A value or an Error. No exceptions cross the engine's boundary; fallible calls
// return one of these.
template <class T> class [[nodiscard]] Result {
public:
    Result(T value)
        : state_(std::in_place_index<0>, std::move(value))
    {
    }
    Result(Error error)
        : state_(std::in_place_index<1>, std::move(error))
    {
    }

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T &value() & { return std::get<0>(state_); }
    const T &value() const & { return std::get<0>(state_); }
    T &&value() && { return std::get<0>(std::move(state_)); }
    T *operator->() { return &value(); }
    const T *operator->() const { return &value(); }
    T &operator*() & { return value(); }
    const T &operator*() const & { return value(); }

    const Error &error() const { return std::get<1>(state_); }

private:
    std::variant<T, Error> state_;
};

template <> class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error)
        : error_(std::move(error))
        , ok_(false)
    {
    }

    bool ok() const { return ok_; }
    explicit operator bool() const { return ok_; }
    const Error &error() const { return error_; }

private:
    Error error_;
    bool ok_ = true;
};

} // namespace korvane
