/*
 * Registers four sub-commands from one table and runs each as a single platform call. Parsing
 * fills one shared `ResourceOptions`, from which the bodies build the instance key; the region
 * travels beside the key. Each body first builds a client and returns 1 when there is none, then
 * turns a failed call into an exit status through `ReportFailure` or, for a list that is not a
 * table, through `PrintList`.
 */
#include "cli/commands/instance.hpp"

#include <fmt/format.h>

#include "base/context.hpp"
#include "cli/core/hints.hpp"
#include "cli/render/help_formatter.hpp"
#include "cli/render/list_table.hpp"
#include "cli/render/listing.hpp"
#include "cli/setup/client_factory.hpp"
#include "sdk/codec/describe.hpp"

namespace ulvane::cli {
namespace {

// An instance is identified by its organization, its name and its cloudlet, and the cloudlet by
// its own organization and name. The two organizations come from different options and must not be
// swapped.
sdk::AppInstanceKey instanceKey(const ResourceOptions& v) {
  return sdk::AppInstanceKey{v.organization, v.instanceName, sdk::CloudletKey{v.cloudletOrg, v.cloudletName}};
}

// The app key that narrows show and list: only its name, taken from --app-id.
sdk::AppKey appIDKey(const ResourceOptions& v) {
  return sdk::AppKey{"", v.appID, ""};
}

}  // namespace

void SetupInstanceCommands(CLI::App& root, CommandRegistry& registry, ResourceOptions& values) {
  CLI::App* group = root.add_subcommand("instance", "Manage Ulvane application instances");
  SetLongHelp(group, "Create, show, list, and delete Ulvane application instances.");
  group->fallthrough();

  // One row per sub-command: the flags choose which options it offers beyond the common ones, and
  // `body` is what it runs.
  struct Spec {
    const char* name;
    const char* help;
    bool create;
    bool output;  // offers --output
    bool table;   // and --output table
    int (*body)(const ResourceOptions&, const CommandContext&);
  };
  for (const Spec& spec :
       {Spec{"create", "Create a new Ulvane application instance", true, false, false, RunInstanceCreate},
        Spec{"show", "Show details of an Ulvane application instance", false, true, false, RunInstanceShow},
        Spec{"list", "List Ulvane application instances", false, true, true, RunInstanceList},
        Spec{"delete", "Delete an Ulvane application instance", false, false, false, RunInstanceDelete}}) {
    CLI::App* cmd = group->add_subcommand(spec.name, spec.help);
    // An option unknown to this command is passed up to the group, and from there to the root.
    // Both levels need `fallthrough` for global options to work after the sub-command's name.
    cmd->fallthrough();
    // Gathers the options the registry is told are required: these five for each sub-command, and
    // seven for `create`, which adds the app and the flavor. --app-id and --version stay out of
    // it.
    std::vector<const CLI::Option*> required{
        AddTextOption(*cmd, "-o,--org", values.organization, "organization name (required)"),
        AddTextOption(*cmd, "-n,--name", values.instanceName, "instance name (required)"),
        AddTextOption(*cmd, "-c,--cloudlet", values.cloudletName, "cloudlet name (required)"),
        AddTextOption(*cmd, "--cloudlet-org", values.cloudletOrg, "cloudlet organization (required)"),
        AddTextOption(*cmd, "-r,--region", values.region, "region (required)"),
    };
    AddTextOption(*cmd, "-i,--app-id", values.appID, "application id");
    // `table` is tested first because `list` sets both flags and must get only one --output
    // option, the one that includes tables.
    if (spec.table) {
      AddListOutputOption(*cmd, values.output);
    } else if (spec.output) {
      AddOutputOption(*cmd, values.output);
    }
    if (spec.create) {
      required.push_back(AddTextOption(*cmd, "-a,--app", values.appName, "application name (required)"));
      AddTextOption(*cmd, "-v,--version", values.appVersion, "application version");
      required.push_back(AddTextOption(*cmd, "-f,--flavor", values.flavor, "flavor name (required)"));
    }
    // `body` is copied because `spec` refers to a temporary list that is gone once the loop ends.
    // `values` is held by reference, so it must outlive the parse and the run.
    registry.Register(
        cmd, [&values, body = spec.body](const CommandContext& ctx) { return body(values, ctx); }, required);
  }
}

int RunInstanceCreate(const ResourceOptions& v, const CommandContext& ctx) {
  auto client = NewSDKClient(ctx);
  if (!client) return 1;
  sdk::NewAppInstanceInput input;
  input.Region = v.region;
  input.AppInst.Key = instanceKey(v);
  // The app is looked for under the instance's own organization: there is no separate option for
  // the app's owner.
  input.AppInst.AppKey = sdk::AppKey{v.organization, v.appName, v.appVersion};
  input.AppInst.Flavor = sdk::Flavor{v.flavor};
  if (auto r = client->CreateAppInstance(Context::Background(), input); !r) {
    return ReportFailure(ctx, "Error creating app instance", r.error());
  }
  ctx.out << "Application instance created successfully\n";
  return 0;
}

int RunInstanceShow(const ResourceOptions& v, const CommandContext& ctx) {
  // Client setup and a failed read report through `text`, while the result itself is written
  // through `ctx`. Keep the two apart so that messages do not mix with a JSON document.
  const CommandContext text = TextSide(ctx, v.output);
  auto client = NewSDKClient(text);
  if (!client) return 1;
  auto instance = client->ShowAppInstance(Context::Background(), instanceKey(v), appIDKey(v), v.region);
  if (!instance) return ReportFailure(text, "Error showing app instance", instance.error());
  if (v.output == OutputFormat::JSON)
    return WriteJSON(ctx, *instance, client->Version(), "Error showing app instance");
  ctx.out << "Application instance details:\n" << sdk::Describe(*instance, client->Version()) << "\n";
  return 0;
}

int RunInstanceList(const ResourceOptions& v, const CommandContext& ctx) {
  const CommandContext text = TextSide(ctx, v.output);
  auto client = NewSDKClient(text);
  if (!client) return 1;
  constexpr std::string_view failure = "Error listing app instances";
  // The other formats give `PrintList` a callback that makes the call with its sink. A table is
  // drawn only after the whole result has been fetched.
  if (v.output != OutputFormat::Table) {
    return PrintList<sdk::AppInstance>(
        ctx, v.output, "Application instances:\n", failure, client->Version(), [&](auto& sink) {
          return client->ShowAppInstances(Context::Background(), instanceKey(v), appIDKey(v), v.region, sink);
        });
  }
  auto instances = client->ShowAppInstances(Context::Background(), instanceKey(v), appIDKey(v), v.region);
  if (!instances) return ReportFailure(text, failure, instances.error());
  WriteInstanceTable(ctx.out, *instances, v.region, TerminalOf(ctx.out), std::chrono::system_clock::now());
  // This moves the instances away, so it has to stay after the table is written.
  ReleaseAtExit(std::move(*instances));
  return 0;
}

int RunInstanceDelete(const ResourceOptions& v, const CommandContext& ctx) {
  auto client = NewSDKClient(ctx);
  if (!client) return 1;
  const sdk::AppInstanceKey key = instanceKey(v);
  auto r = client->RemoveAppInstance(Context::Background(), key, v.region);
  if (!r) return ReportFailure(ctx, "Error deleting app instance", r.error());
  // An instance that was already absent is not a failure: a note goes to standard error, the
  // success line still follows and the status is 0. Running the same delete twice therefore
  // succeeds both times.
  if (*r == sdk::Removal::WasAbsent) {
    NoteNothingDeleted(fmt::format("app instance {}/{} on {}:{} in region {}", key.Organization, key.Name,
                                   key.CloudletKey.Organization, key.CloudletKey.Name, v.region),
                       ctx.err);
  }
  ctx.out << "Application instance deleted successfully\n";
  return 0;
}

}  // namespace ulvane::cli
