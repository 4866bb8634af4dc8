// SPDX-License-Identifier: MIT
#pragma once

#include "engine/runtime/ModelError.h"

#include <exception>
#include <new>
#include <string>
#include <string_view>

namespace korvane {

// Runs a network's prediction so that nothing is thrown past it: an allocation that
// fails (a huge input, or a front end that asks for more than there is) becomes
// ModelError allocationFailed, any other exception (oneDNN's, the library's)
// predictionFailed. Callers of Model::predict only ever see a Result.
template <class Body> auto guardPrediction(std::string_view network, Body &&body) -> decltype(body())
{
    try {
        return body();
    } catch (const std::bad_alloc &) {
        return ModelError::allocationFailedError("a prediction of the " + std::string(network) + " network");
    } catch (const std::exception &e) {
        return ModelError::predictionFailedError(network, e.what());
    } catch (...) {
        return ModelError::predictionFailedError(network, "an unknown exception");
    }
}

} // namespace korvane
