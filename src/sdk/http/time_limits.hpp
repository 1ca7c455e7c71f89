#pragma once
// How long one attempt of a request may take. A query's answer comes whole and soon, so a
// limit on the whole request suits it. An operation's answer (creating or deleting an app or an
// instance) carries the platform's progress while the work goes on, which may take minutes: it
// is bounded by silence instead, never by its length, so a slow but living operation is never
// cut off while a dead connection still is. The caller's context bounds both.
#include <chrono>

#include "base/context.hpp"

namespace ulvane::sdk::http {

// What an answer carries, and so which limits apply to it.
enum class AnswerKind {
  Query,     // a record or a list: the whole-request limit applies
  Progress,  // the progress of an operation: the idle limit applies, no bound on the whole
};

struct TimeLimits {
  // Setting up a connection: name resolution, TCP and the TLS handshake. Zero: libcurl's own
  // default (300 s).
  Duration Connect = std::chrono::seconds(30);
  // The TLS handshake of a new https connection, from the moment TCP is connected. Zero: no
  // limit of its own. Fails with "TLS handshake timeout".
  Duration TLSHandshake = std::chrono::seconds(10);
  // From the moment the request goes out on a connection to the end of the answer's status line
  // and headers. Zero: no limit of its own.
  Duration AnswerStart = std::chrono::seconds(30);
  // A query as a whole: connect, send, read the whole answer. Zero: no limit.
  Duration Query = std::chrono::seconds(30);
  // A progress answer: the longest time without a received byte once the answer has begun.
  // Zero: no limit.
  Duration Idle = std::chrono::seconds(30);
};

}  // namespace ulvane::sdk::http
