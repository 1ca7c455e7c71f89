/*
 * Connects the four app sub-commands to one shared set of options and carries them out against the
 * platform. Setup walks a table in which each row holds a sub-command's help, its required name,
 * its output forms and its body. When a command runs, its body builds a client, gives up with 1 if
 * there is none, makes its call and prints the outcome, or leaves a failure to ReportFailure.
 */
#include "cli/commands/app.hpp"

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

// Empty fields pass through as they are: the version is not required by any sub-command, and the
// name is not by list.
sdk::AppKey appKey(const ResourceOptions& v) {
  return sdk::AppKey{v.organization, v.appName, v.appVersion};
}

}  // namespace

void SetupAppCommands(CLI::App& root, CommandRegistry& registry, ResourceOptions& values) {
  CLI::App* group = root.add_subcommand("app", "Manage Ulvane applications");
  SetLongHelp(group, "Create, show, list, and delete Ulvane applications.");
  group->fallthrough();

  struct Spec {
    const char* name;
    const char* help;
    bool nameRequired;
    bool output;  // offers --output
    bool table;   // and --output table
    int (*body)(const ResourceOptions&, const CommandContext&);
  };
  // The rows exist only while this loop runs, so nothing registered may keep a reference to
  // `spec`.
  for (const Spec& spec :
       {Spec{"create", "Create a new Ulvane application", true, false, false, RunAppCreate},
        Spec{"show", "Show details of an Ulvane application", true, true, false, RunAppShow},
        Spec{"list", "List Ulvane applications", false, true, true, RunAppList},
        Spec{"delete", "Delete an Ulvane application", true, false, false, RunAppDelete}}) {
    CLI::App* cmd = group->add_subcommand(spec.name, spec.help);
    // Set here as well as on the group, so an option unknown to `app show` climbs to `app` and
    // from there to the root.
    cmd->fallthrough();
    CLI::Option* org = AddTextOption(*cmd, "-o,--org", values.organization, "organization name (required)");
    CLI::Option* name = AddTextOption(*cmd, "-n,--name", values.appName, "application name");
    AddTextOption(*cmd, "-v,--version", values.appVersion, "application version");
    CLI::Option* region = AddTextOption(*cmd, "-r,--region", values.region, "region (required)");
    // The table flag is tested first because list sets both flags and must get the wider option;
    // show gets the plain one, create and delete neither.
    if (spec.table) {
      AddListOutputOption(*cmd, values.output);
    } else if (spec.output) {
      AddOutputOption(*cmd, values.output);
    }
    std::vector<const CLI::Option*> required{org};
    // Gives org, name, region for create, show and delete, and org, region for list.
    if (spec.nameRequired) required.push_back(name);
    required.push_back(region);
    // `body` is copied out of the row, while `values` is held by reference so that the callback
    // sees what parsing wrote; it has to outlive the registry's use.
    registry.Register(
        cmd, [&values, body = spec.body](const CommandContext& ctx) { return body(values, ctx); }, required);
  }
}

int RunAppCreate(const ResourceOptions& v, const CommandContext& ctx) {
  auto client = NewSDKClient(ctx);
  if (!client) return 1;
  sdk::NewAppInput input;
  input.Region = v.region;
  input.App.Key = appKey(v);
  if (auto r = client->CreateApp(Context::Background(), input); !r)
    return ReportFailure(ctx, "Error creating app", r.error());
  ctx.out << "Application created successfully\n";
  return 0;
}

int RunAppShow(const ResourceOptions& v, const CommandContext& ctx) {
  // Failures go through `text` and the result through `ctx`, which keeps the two apart when the
  // output form calls for it.
  const CommandContext text = TextSide(ctx, v.output);
  auto client = NewSDKClient(text);
  if (!client) return 1;
  auto app = client->ShowApp(Context::Background(), appKey(v), v.region);
  if (!app) return ReportFailure(text, "Error showing app", app.error());
  if (v.output == OutputFormat::JSON) return WriteJSON(ctx, *app, client->Version(), "Error showing app");
  ctx.out << "Application details:\n" << sdk::Describe(*app, client->Version()) << "\n";
  return 0;
}

int RunAppList(const ResourceOptions& v, const CommandContext& ctx) {
  const CommandContext text = TextSide(ctx, v.output);
  auto client = NewSDKClient(text);
  if (!client) return 1;
  constexpr std::string_view failure = "Error listing apps";
  // The other forms take the apps through a sink handed to ShowApps; the table is written from the
  // complete list.
  if (v.output != OutputFormat::Table) {
    return PrintList<sdk::App>(ctx, v.output, "Applications:\n", failure, client->Version(), [&](auto& sink) {
      return client->ShowApps(Context::Background(), appKey(v), v.region, sink);
    });
  }
  auto apps = client->ShowApps(Context::Background(), appKey(v), v.region);
  if (!apps) return ReportFailure(text, failure, apps.error());
  WriteAppTable(ctx.out, *apps, v.region, TerminalOf(ctx.out), std::chrono::system_clock::now());
  // The list is moved away after its last use: nothing below may read `apps`.
  ReleaseAtExit(std::move(*apps));
  return 0;
}

int RunAppDelete(const ResourceOptions& v, const CommandContext& ctx) {
  auto client = NewSDKClient(ctx);
  if (!client) return 1;
  const sdk::AppKey key = appKey(v);
  auto r = client->RemoveApp(Context::Background(), key, v.region);
  if (!r) return ReportFailure(ctx, "Error deleting app", r.error());
  // An app that was not there still counts as deleted: the note goes to `ctx.err`, and the success
  // line and status 0 stay the same, so repeating a delete does not fail.
  if (*r == sdk::Removal::WasAbsent) {
    NoteNothingDeleted(
        fmt::format("app {}/{} version {} in region {}", key.Organization, key.Name, key.Version, v.region),
        ctx.err);
  }
  ctx.out << "Application deleted successfully\n";
  return 0;
}

}  // namespace ulvane::cli
