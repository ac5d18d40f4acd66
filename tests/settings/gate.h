#pragma once

#include <foundation/completion.h>

#include <QCoroTask>

#include <exception>
#include <memory>
#include <optional>

namespace tolvex::testing {

// An outside operation the test ends when it wants, with a value or a failure.
template <typename T>
struct Gate {
    Completion ended;
    std::optional<T> value;
    std::exception_ptr failure;
    bool started = false;

    QCoro::Task<T> wait()
    {
        started = true;
        co_await ended;
        if (failure)
            std::rethrow_exception(failure);
        co_return *value;
    }
    void succeed(T v)
    {
        value = std::move(v);
        ended.finish();
    }
    template <typename E>
    void fail(E e)
    {
        failure = std::make_exception_ptr(std::move(e));
        ended.finish();
    }
};

}  // namespace tolvex::testing
