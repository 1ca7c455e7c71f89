#pragma once
// Reading a creation back from the platform, to learn what an attempt without an answer did: the
// strategy asks when a retry is refused as "already exists", the rollback when a failed
// creation's outcome was never learned, and the restores when a re-creation is refused so.
#include <string>

#include "apply/types.hpp"
#include "sdk/errors.hpp"

namespace ulvane::apply {

struct ReadBack {
  enum class Kind { Absent, Matches, Differs };
  Kind kind = Kind::Absent;
  std::string differences;  // what differs, ", "-separated, for Differs
};

// The instance `action` creates (its organisation, instance name and cloudlet), compared with the
// app key of the document and the action's flavor. Errors: the query's own, when it is not an
// absence.
Result<ReadBack> ReadBackInstance(UlvaneClientInterface& client, const Context& ctx,
                                  const config::UlvaneConfig& document, const InstanceAction& action);

// The app `action` creates, compared by key and manifest.
Result<ReadBack> ReadBackApp(UlvaneClientInterface& client, const Context& ctx, const AppAction& action,
                             const std::string& manifestContent);

// An instance as `wanted` describes it (a backup): same app key, cloudlet and flavor.
Result<ReadBack> ReadBackInstance(UlvaneClientInterface& client, const Context& ctx,
                                  const sdk::AppInstance& wanted, const std::string& region);

// An app as `wanted` describes it (a backup): same key and manifest.
Result<ReadBack> ReadBackApp(UlvaneClientInterface& client, const Context& ctx, const sdk::App& wanted,
                             const std::string& region);

// Refused because the resource exists, after an attempt of the same creation that may have made
// it: one that ended without an answer (`earlierUnanswered`), or one the transport retried.
bool ExistsAfterLostAnswer(const Error& err, bool earlierUnanswered);

using sdk::MayHaveBeenCarriedOut;

}  // namespace ulvane::apply
