// SPDX-License-Identifier: MIT
#pragma once

// Cooperative asynchronous operations on the Qt main loop.
//
// A function returning Task<T> is a coroutine that starts at once and runs on the
// caller's thread up to its first suspension point (co_await), like a plain call. It
// is resumed on the main loop afterwards, so the application's state is only ever
// touched on the main thread, and operations interleave only at their co_awaits.
//
//   Task<void> AppState::stopRecording() {
//       co_await delay(std::chrono::milliseconds(50));          // a pause
//       auto text = co_await runOn(worker, [&] { return work(); }); // off the main thread and back
//   }
//
// A Task may be awaited by one other coroutine, or dropped: the operation then runs
// on to its end by itself (fire and forget). An exception thrown by the operation is
// rethrown to the awaiting coroutine; the exception of a task that nobody awaited is
// logged once both the operation and its Task are gone.

#include "app/support/MainThread.h"
#include "app/support/SerialExecutor.h"

#include <chrono>
#include <coroutine>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace pallex {

namespace detail {

void logDroppedTaskException(std::exception_ptr error);
// Resumes a coroutine on the main loop after at least `delay` (a single-shot timer).
void resumeAfter(std::chrono::milliseconds delay, std::coroutine_handle<> handle);

template <class T> struct TaskValue {
    std::optional<T> value;
    template <class U> void set(U &&v) { value.emplace(std::forward<U>(v)); }
    T take() { return std::move(*value); }
};
template <> struct TaskValue<void> {
    void take() { }
};

// Shared by the running operation and its Task. It goes away when both are gone: only
// then is it known whether anyone awaited the operation's error (a coroutine that fails
// before its first suspension has finished before its caller could await it).
template <class T> struct TaskState {
    TaskValue<T> result;
    std::exception_ptr error;
    std::coroutine_handle<> continuation;
    bool done = false;
    bool awaited = false;

    TaskState() = default;
    TaskState(const TaskState &) = delete;
    TaskState &operator=(const TaskState &) = delete;
    ~TaskState()
    {
        if (error && !awaited)
            logDroppedTaskException(error);
    }
};

template <class T, class Derived> struct PromiseBase {
    std::shared_ptr<TaskState<T>> state = std::make_shared<TaskState<T>>();

    std::suspend_never initial_suspend() noexcept { return {}; }

    struct FinalAwaiter {
        bool await_ready() noexcept { return false; }
        std::coroutine_handle<> await_suspend(std::coroutine_handle<Derived> self) noexcept
        {
            auto state = self.promise().state;
            state->done = true;
            auto next = state->continuation;
            self.destroy();
            if (next)
                return next;
            return std::noop_coroutine();
        }
        void await_resume() noexcept { }
    };
    FinalAwaiter final_suspend() noexcept { return {}; }
    void unhandled_exception() { state->error = std::current_exception(); }
};

} // namespace detail

template <class T = void> class [[nodiscard]] Task {
public:
    struct promise_type : detail::PromiseBase<T, promise_type> {
        Task get_return_object() { return Task(this->state); }
        template <class U> void return_value(U &&value) { this->state->result.set(std::forward<U>(value)); }
    };

    Task() = default;

    bool isDone() const { return state_ && state_->done; }

    auto operator co_await() const
    {
        struct Awaiter {
            std::shared_ptr<detail::TaskState<T>> state;
            bool await_ready() const noexcept { return !state || state->done; }
            void await_suspend(std::coroutine_handle<> handle) const noexcept
            {
                state->continuation = handle;
            }
            T await_resume() const
            {
                if (state && state->error)
                    std::rethrow_exception(state->error);
                if constexpr (!std::is_void_v<T>)
                    return state->result.take();
            }
        };
        if (state_)
            state_->awaited = true;
        return Awaiter { state_ };
    }

private:
    explicit Task(std::shared_ptr<detail::TaskState<T>> state)
        : state_(std::move(state))
    {
    }
    std::shared_ptr<detail::TaskState<T>> state_;
};

template <> struct Task<void>::promise_type : detail::PromiseBase<void, Task<void>::promise_type> {
    Task get_return_object() { return Task(this->state); }
    void return_void() { }
};

// Suspends for at least `duration`, then resumes on the main loop. There is no way to
// interrupt the pause: it always runs to its end.
inline auto delay(std::chrono::milliseconds duration)
{
    struct Awaiter {
        std::chrono::milliseconds duration;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> handle) const { detail::resumeAfter(duration, handle); }
        void await_resume() const noexcept { }
    };
    return Awaiter { duration };
}

// Runs `work` on the executor's thread and resumes on the main loop with its result
// (or its exception).
template <class F> auto runOn(SerialExecutor &executor, F work)
{
    using R = std::invoke_result_t<F>;
    struct Awaiter {
        SerialExecutor &executor;
        F work;
        detail::TaskValue<R> result;
        std::exception_ptr error;

        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> handle)
        {
            executor.post([this, handle] {
                try {
                    if constexpr (std::is_void_v<R>)
                        work();
                    else
                        result.set(work());
                } catch (...) {
                    error = std::current_exception();
                }
                postToMainThread([handle] { handle.resume(); });
            });
        }
        R await_resume()
        {
            if (error)
                std::rethrow_exception(error);
            if constexpr (!std::is_void_v<R>)
                return result.take();
        }
    };
    return Awaiter { executor, std::move(work), {}, {} };
}

// A one-shot resumption: a coroutine awaits it, and some callback (from any thread)
// delivers the value once. Delivering before the await is fine; later deliveries are
// ignored. The coroutine resumes on the main loop.
template <class T> class OneShot {
public:
    OneShot()
        : state_(std::make_shared<State>())
    {
    }

    // Delivers the value; returns false when one was delivered before.
    bool resume(T value) const
    {
        std::coroutine_handle<> waiter;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->value)
                return false;
            state_->value.emplace(std::move(value));
            waiter = std::exchange(state_->waiter, {});
        }
        if (waiter)
            postToMainThread([waiter] { waiter.resume(); });
        return true;
    }

    auto operator co_await() const
    {
        struct Awaiter {
            std::shared_ptr<State> state;
            bool await_ready() const
            {
                std::lock_guard lock(state->mutex);
                return state->value.has_value();
            }
            bool await_suspend(std::coroutine_handle<> handle) const
            {
                std::lock_guard lock(state->mutex);
                if (state->value)
                    return false;
                state->waiter = handle;
                return true;
            }
            T await_resume() const
            {
                std::lock_guard lock(state->mutex);
                return std::move(*state->value);
            }
        };
        return Awaiter { state_ };
    }

private:
    struct State {
        std::mutex mutex;
        std::optional<T> value;
        std::coroutine_handle<> waiter;
    };
    std::shared_ptr<State> state_;
};

} // namespace pallex
