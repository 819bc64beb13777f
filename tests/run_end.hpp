// Running code that is expected to end the run: the end it throws, as a value to check.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "runtime/stop.hpp"

// The end that f throws; nullopt (and a test failure) when it returns or throws anything else.
template <typename F>
std::optional<rt::RunEnd> run_end_of(F&& f) {
    try {
        f();
    } catch (const rt::RunEnd& end) {
        return end;
    }
    ADD_FAILURE() << "the run did not end";
    return std::nullopt;
}

// Whether f ends the run with the status and an error text that contains `text`.
template <typename F>
::testing::AssertionResult ends_with(F&& f, int status, const std::string& text) {
    const std::optional<rt::RunEnd> end = run_end_of(f);
    if (!end) return ::testing::AssertionFailure() << "no end";
    if (end->status != status)
        return ::testing::AssertionFailure() << "status " << end->status << ": " << end->error_text;
    if (end->error_text.find(text) == std::string::npos)
        return ::testing::AssertionFailure() << "error text \"" << end->error_text << "\" lacks \"" << text << "\"";
    return ::testing::AssertionSuccess();
}
