#pragma once
// The payload that marks an error as ending a call before any byte of its request was sent. The
// transport sets it; whoever must know whether the platform may have carried a call out reads it.

namespace ulvane {

// The provider could not attach its header, the request could not be built, the context had
// ended: the platform cannot have carried the call out. Find it with As<NotSent>().
struct NotSent {};

}  // namespace ulvane
