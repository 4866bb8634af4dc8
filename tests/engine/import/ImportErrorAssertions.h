// SPDX-License-Identifier: MIT
#pragma once

// The one check of a failed import step: the result is an ImportError of the expected
// case whose description contains each of the given parts (the file's name, the problem).

#include "engine/import/ImportError.h"
#include "engine/support/Error.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string_view>

namespace pallex::test {

template <class T>
::testing::AssertionResult failsWithImportError(
    const korvane::Result<T> &result, int code, std::initializer_list<std::string_view> parts = {})
{
    if (result.ok())
        return ::testing::AssertionFailure() << "succeeded, expected ImportError " << code;
    const korvane::Error &error = result.error();
    if (!error.is(korvane::ImportError::domain, code))
        return ::testing::AssertionFailure()
            << "failed with " << error.domain << " " << error.code << ", expected ImportError " << code
            << ": " << error.description;
    for (const std::string_view part : parts)
        if (error.description.find(part) == std::string::npos)
            return ::testing::AssertionFailure()
                << "the description lacks \"" << part << "\": " << error.description;
    return ::testing::AssertionSuccess();
}

} // namespace pallex::test
