#pragma once

namespace ulvane::sdk {

// The platform API version a command speaks. Version 1 lacks some record fields; the codec and
// the describer leave those out for it.
enum class ApiVersion { V1, V2 };

}  // namespace ulvane::sdk
