// SPDX-License-Identifier: MIT
#include "app/support/Task.h"
#include "app/support/Log.h"
#include "app/support/MainThread.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTest>

#include <gtest/gtest.h>
#include <thread>

using namespace pallex;
using namespace std::chrono_literals;

namespace {

// Spins the main loop until the predicate holds (or 5 s pass).
bool waitUntil(const std::function<bool()> &predicate)
{
    // Spins the loop in 10 ms slices. It returns the predicate's final value, so a 5 s timeout
    // shows up as false for the caller to assert on.
    QElapsedTimer timer;
    timer.start();
    while (!predicate() && timer.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return predicate();
}

// "start" is recorded before the first suspension and "end" after resuming. trace is taken by
// reference, so it must outlive the task.
Task<int> answerAfter(std::chrono::milliseconds pause, int value, std::vector<std::string> &trace)
{
    trace.push_back("start " + std::to_string(value));
    co_await delay(pause);
    trace.push_back("end " + std::to_string(value));
    co_return value;
}

} // namespace

// A task runs at once, inline, up to its first co_await, so both "start" entries appear before any
// event is processed. The 10 ms task then resumes before the 40 ms one, giving end 2 before end 1.
TEST(TaskTest, RunsInlineUntilTheFirstSuspensionAndInterleavesOnlyThere)
{
    std::vector<std::string> trace;
    auto first = answerAfter(40ms, 1, trace);
    auto second = answerAfter(10ms, 2, trace);
    EXPECT_EQ(trace, (std::vector<std::string> { "start 1", "start 2" }));
    EXPECT_FALSE(first.isDone());
    ASSERT_TRUE(waitUntil([&] { return first.isDone() && second.isDone(); }));
    EXPECT_EQ(trace, (std::vector<std::string> { "start 1", "start 2", "end 2", "end 1" }));
}

TEST(TaskTest, AwaitingReturnsTheValueAndRethrowsErrors)
{
    std::vector<std::string> trace;
    int sum = 0;
    std::string error;
    // Coroutine lambdas keep their captures in the closure: it must outlive the task.
    auto throwing = [&]() -> Task<int> {
        co_await delay(1ms);
        throw std::runtime_error("boom");
    };
    auto body = [&]() -> Task<void> {
        // co_await on a Task yields its co_return value: 20 plus 22 gives 42. A 0 ms delay still
        // suspends and resumes through the loop.
        sum += co_await answerAfter(5ms, 20, trace);
        sum += co_await answerAfter(0ms, 22, trace);
        try {
            // An exception thrown inside an awaited task is rethrown at the co_await, where it can
            // be caught.
            co_await throwing();
        } catch (const std::exception &e) {
            error = e.what();
        }
    };
    auto outer = body();
    ASSERT_TRUE(waitUntil([&] { return outer.isDone(); }));
    EXPECT_EQ(sum, 42);
    EXPECT_EQ(error, "boom");
}

// A task's error is logged only if nobody awaits it. The line is "[Pallex] Unhandled error in
// background task: " followed by what().
TEST(TaskTest, OnlyErrorsNobodyAwaitedAreLogged)
{
    std::vector<std::string> lines;
    Log::setSink([&](Log::Channel, const std::string &line) { lines.push_back(line); });
    auto failsAtOnce = []() -> Task<int> {
        throw std::runtime_error("at once");
        co_return 1;
    };
    auto failsLater = []() -> Task<void> {
        co_await delay(1ms);
        throw std::runtime_error("later");
    };
    std::string caught;
    auto body = [&]() -> Task<void> {
        try {
            co_await failsAtOnce();
        } catch (const std::exception &e) {
            caught = e.what();
        }
    };
    auto awaited = body();
    // failsAtOnce throws before any suspension, so body completes synchronously and catches the
    // error without logging.
    ASSERT_TRUE(awaited.isDone());
    EXPECT_EQ(caught, "at once");
    EXPECT_TRUE(lines.empty());

    // Dropped before or after it failed: logged once either way.
    (void)failsAtOnce();
    EXPECT_EQ(lines, (std::vector<std::string> { "[Pallex] Unhandled error in background task: at once" }));
    {
        auto dropped = failsLater();
        ASSERT_TRUE(waitUntil([&] { return dropped.isDone(); }));
        // The task has failed but is still held, so nothing is logged yet; destroying it at the
        // end of this block writes lines[1].
        EXPECT_EQ(lines.size(), 1u);
    }
    (void)failsLater();
    // This task is dropped while suspended, keeps running, and logs when it throws, which gives
    // lines[2].
    ASSERT_TRUE(waitUntil([&] { return lines.size() == 3; }));
    EXPECT_EQ(lines[1], "[Pallex] Unhandled error in background task: later");
    EXPECT_EQ(lines[2], "[Pallex] Unhandled error in background task: later");
    Log::setSink({});
}

// Dropping a task does not cancel it: it resumes after its delay and finishes.
TEST(TaskTest, DroppedTaskRunsToItsEnd)
{
    bool finished = false;
    auto body = [&]() -> Task<void> {
        co_await delay(5ms);
        finished = true;
    };
    (void)body();
    EXPECT_TRUE(waitUntil([&] { return finished; }));
}

// runOn runs the callable on the SerialExecutor's worker thread, then resumes the coroutine on the
// main thread with the callable's result. Callables returning void work as well.
TEST(TaskTest, RunOnHopsToTheExecutorAndBackToTheMainThread)
{
    SerialExecutor executor("test-worker");
    std::thread::id workerThread, resumedThread;
    int result = 0;
    auto body = [&]() -> Task<void> {
        result = co_await runOn(executor, [&] {
            workerThread = std::this_thread::get_id();
            return 7;
        });
        resumedThread = std::this_thread::get_id();
        co_await runOn(executor, [] {});
    };
    auto task = body();
    ASSERT_TRUE(waitUntil([&] { return task.isDone(); }));
    EXPECT_EQ(result, 7);
    EXPECT_NE(workerThread, std::this_thread::get_id());
    EXPECT_EQ(resumedThread, std::this_thread::get_id());
}

// The first resume stores its value and returns true; later resumes return false and are ignored.
// Awaiting a OneShot that already has its value continues without suspending, so total is 1 right
// after body(). A resume from another thread still continues the coroutine on the main thread.
TEST(TaskTest, OneShotResumesOnceOnTheMainThreadFromAnyThread)
{
    OneShot<int> early;
    EXPECT_TRUE(early.resume(1));
    EXPECT_FALSE(early.resume(2)); // later deliveries are ignored

    OneShot<int> late;
    std::thread::id resumedThread;
    int total = 0;
    auto body = [&]() -> Task<void> {
        total += co_await early;
        total += co_await late;
        resumedThread = std::this_thread::get_id();
    };
    auto task = body();
    EXPECT_EQ(total, 1);
    // late is captured by copy, yet resuming the copy completes the original's await, so copies
    // share one state.
    std::thread deliverer([late] { late.resume(10); });
    deliverer.join();
    ASSERT_TRUE(waitUntil([&] { return task.isDone(); }));
    EXPECT_EQ(total, 11);
    EXPECT_EQ(resumedThread, std::this_thread::get_id());
}

// A delay must not finish early; the check accepts 29 ms as the measured lower bound.
TEST(TaskTest, DelayWaitsAtLeastItsDuration)
{
    QElapsedTimer timer;
    timer.start();
    auto task = []() -> Task<void> { co_await delay(30ms); }();
    ASSERT_TRUE(waitUntil([&] { return task.isDone(); }));
    EXPECT_GE(timer.elapsed(), 29);
}
