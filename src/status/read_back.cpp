/*
 * Replays stored answers as if they came from the platform. Each show call searches the reads it
 * was given for the same key and region and returns a copy of the first match, turning any failure
 * but not-found into not-found. A question with no stored read gets a different error, and the
 * change calls always fail.
 */
#include "status/read_back.hpp"

#include "apply/planner.hpp"
#include "sdk/errors.hpp"

namespace ulvane::status {
namespace {

// Compares the whole key, so two versions of one app are different reads.
bool same(const sdk::AppKey& a, const sdk::AppKey& b) {
  return a.Organization == b.Organization && a.Name == b.Name && a.Version == b.Version;
}

bool same(const sdk::AppInstanceKey& a, const sdk::AppInstanceKey& b) {
  return a.Organization == b.Organization && a.Name == b.Name &&
         a.CloudletKey.Organization == b.CloudletKey.Organization && a.CloudletKey.Name == b.CloudletKey.Name;
}

// A failed read as the planner is to see it: absent. The entry says it failed, so the stand-in
// never shows; it keeps one failure from hiding the comparison of everything else.
Error notRead() {
  // Wraps the not-found error rather than making a new one, so the planner can recognise it as
  // absence. The real cause of the failure is not passed on.
  return Wrap(sdk::ErrResourceNotFound, "not read");
}

Error unread() {
  // A plain error, not wrapped around not-found: a query nobody made must not pass for a resource
  // that does not exist.
  return Error("the planner asked for a resource that was not read");
}

Error readOnly() {
  return Error("status only reads");
}

}  // namespace

Result<sdk::App> ReadBack::ShowApp(const Context&, const sdk::AppKey& key, const std::string& region) {
  for (const AppRead& read : apps_) {
    // Region is checked as well as the key, because the same app may have been read once in each
    // region.
    if (!same(key, read.key) || region != read.region) continue;
    // A genuine not-found skips this and is returned as it was stored.
    if (!read.answer && !apply::IsNotFound(read.answer.error())) return Fail(notRead());
    return read.answer;
  }
  return Fail(unread());
}

Result<sdk::AppInstance> ReadBack::ShowAppInstance(const Context&, const sdk::AppInstanceKey& key,
                                                   const sdk::AppKey&, const std::string& region) {
  // The app key is ignored here: instance key and region alone pick the read.
  for (const InstanceRead& read : instances_) {
    if (!same(key, read.key) || region != read.region) continue;
    if (!read.answer && !apply::IsNotFound(read.answer.error())) return Fail(notRead());
    return read.answer;
  }
  return Fail(unread());
}

Result<void> ReadBack::CreateApp(const Context&, const sdk::NewAppInput&) {
  return Fail(readOnly());
}
Result<void> ReadBack::CreateAppInstance(const Context&, const sdk::NewAppInstanceInput&) {
  return Fail(readOnly());
}
Result<void> ReadBack::DeleteApp(const Context&, const sdk::AppKey&, const std::string&) {
  return Fail(readOnly());
}
Result<void> ReadBack::DeleteAppInstance(const Context&, const sdk::AppInstanceKey&, const std::string&) {
  return Fail(readOnly());
}
Result<void> ReadBack::UpdateApp(const Context&, const sdk::UpdateAppInput&) {
  return Fail(readOnly());
}
Result<void> ReadBack::UpdateAppInstance(const Context&, const sdk::UpdateAppInstanceInput&) {
  return Fail(readOnly());
}

}  // namespace ulvane::status
