#pragma once
#include "base/api_version.hpp"

namespace ulvane::sdk {

using ulvane::ApiVersion;

}  // namespace ulvane::sdk
