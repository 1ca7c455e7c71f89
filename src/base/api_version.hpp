#pragma once

namespace ulvane {

// The platform API version a command speaks. Version 1 lacks some record fields; the codec and
// the describer leave those out for it. It lives down here so that the layers that only pass it
// on (the transport hands it to the codec) need know nothing of the records.
enum class ApiVersion { V1, V2 };

}  // namespace ulvane
