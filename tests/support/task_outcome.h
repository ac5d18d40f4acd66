#pragma once

#include <QCoroTask>

#include <QTest>

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <variant>

namespace tolvex::testing {

// What became of a coroutine the test started: its value or its failure.
template <typename T>
struct Outcome {
    using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
    bool done = false;
    std::optional<Value> value;
    std::exception_ptr error;

    // A copy of the failure as E, or none when it ended otherwise.
    template <typename E>
    std::optional<E> failure() const
    {
        if (!error)
            return std::nullopt;
        try {
            std::rethrow_exception(error);
        } catch (const E &e) {
            return e;
        } catch (...) {
        }
        return std::nullopt;
    }
    QString errorText() const
    {
        if (!error)
            return {};
        try {
            std::rethrow_exception(error);
        } catch (const std::exception &e) {
            return QString::fromUtf8(e.what());
        } catch (...) {
        }
        return QStringLiteral("unknown failure");
    }
};

namespace detail {

// Awaits the task and keeps its value or failure in `into`; never throws.
template <typename T>
QCoro::Task<> record(QCoro::Task<T> running, std::shared_ptr<Outcome<T>> into)
{
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(running);
            into->value.emplace();
        } else {
            into->value.emplace(co_await std::move(running));
        }
    } catch (...) {
        into->error = std::current_exception();
    }
    into->done = true;
}

}  // namespace detail

// Starts the task and records how it ends; the test keeps the returned
// pointer and waits on `done`.
template <typename T>
std::shared_ptr<Outcome<T>> launch(QCoro::Task<T> &&task)
{
    auto outcome = std::make_shared<Outcome<T>>();
    detail::record(std::move(task), outcome);
    return outcome;
}

// Runs the task to its end on the real event loop, for calls that involve no
// virtual timer; fails the test after `timeoutMs`.
template <typename T>
std::shared_ptr<Outcome<T>> finish(QCoro::Task<T> &&task, int timeoutMs = 10000)
{
    auto outcome = launch(std::move(task));
    [&] { QTRY_VERIFY_WITH_TIMEOUT(outcome->done, timeoutMs); }();
    return outcome;
}

}  // namespace tolvex::testing

namespace tolvex::test {

// Runs the event loop until the task ends and gives its result or throws its
// exception. QCoro 0.8's own waitFor never returns when the task throws, so
// it waits on the recording of the task instead, which never does.
template <typename T>
T awaitTask(QCoro::Task<T> task)
{
    auto outcome = std::make_shared<testing::Outcome<T>>();
    QCoro::waitFor(testing::detail::record(std::move(task), outcome));
    if (outcome->error)
        std::rethrow_exception(outcome->error);
    if constexpr (!std::is_void_v<T>)
        return std::move(*outcome->value);
}

}  // namespace tolvex::test
