#pragma once
// Test helpers of the HTTP layer: loggers and sinks that keep what they are given.
#include "support/capture.hpp"

namespace ulvane::sdk::http::testing {

using CapturingLogger = ulvane::testing::CapturingLogger;
using CapturingSink = ulvane::testing::LineCapture;

}  // namespace ulvane::sdk::http::testing
