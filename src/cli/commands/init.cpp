/*
 * Generates the starter text in memory, checks it by loading it, and only then opens the target,
 * so text that would not load leaves the disk untouched. Setup binds the command-line options to
 * the caller's `InitOptions`, which the registered body reads when the command runs. Each failing
 * step prints one error line and ends with status 1.
 */
#include "cli/commands/init.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "cli/render/help_formatter.hpp"
#include "config/parser.hpp"
#include "config/paths.hpp"

namespace ulvane::cli {
namespace {

// The same steps as loading the file from disk, over the text about to be written, so that a
// file init writes is one apply reads.
Result<void> loads(const std::string& text, const std::string& file) {
  const config::ConfigParser parser;
  Result<config::UlvaneConfig> doc = parser.parseYAMLOnly(text);
  if (!doc) return Fail(doc.error());
  // Has to come before the manifest is read: a relative manifest path counts from the deployment
  // file's folder, not from the working directory.
  parser.resolveRelativePaths(*doc, config::DirPath(file));
  if (auto valid = parser.Validate(&*doc); !valid) return Fail(valid.error());
  if (auto manifest = parser.readManifestFiles(*doc); !manifest) return Fail(manifest.error());
  return Ok();
}

// One write may take fewer bytes than offered, so the loop goes on with the rest until nothing is
// left. A call interrupted by a signal is repeated; another error ends the loop with the system's
// message. Empty text succeeds without a write.
Result<void> writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error(std::generic_category().message(errno)));
    }
    // If 600 of 1000 bytes were taken, the view now covers the last 400.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

}  // namespace

void SetupInitCommand(CLI::App& root, CommandRegistry& registry, InitOptions& values) {
  CLI::App* cmd = root.add_subcommand("init", "Write a first deployment file");
  SetLongHelp(cmd,
              "Write a deployment file (deployment.yaml unless FILE is given) for one application on one\n"
              "cloudlet, commented key by key. Values not given as options are placeholders to edit.\n"
              "The file is written only when it loads and validates as apply reads it; an existing\n"
              "file is kept unless --force is given. The format is described in ulvane-deployment(5).");
  cmd->fallthrough();
  cmd->add_option("file", values.file, "the file to write")->type_name("FILE")->capture_default_str();
  config::StarterValues& v = values.values;
  // `default_str` sets only the default shown in the help; it does not assign to `v.name`. The
  // same holds for the options below.
  AddTextOption(*cmd, "--name", v.name, "application name")->default_str(config::kStarterName);
  AddTextOption(*cmd, "--org", v.organization, "organization that owns the application")
      ->default_str(config::kStarterOrganization);
  AddTextOption(*cmd, "--app-version", v.appVersion, "application version")
      ->default_str(config::kStarterAppVersion);
  AddTextOption(*cmd, "--region", v.region, "region of the cloudlet")->default_str(config::kStarterRegion);
  AddTextOption(*cmd, "--cloudlet-org", v.cloudletOrg, "organization of the cloudlet")
      ->default_str(config::kStarterCloudletOrg);
  AddTextOption(*cmd, "--cloudlet", v.cloudletName, "cloudlet name")
      ->default_str(config::kStarterCloudletName);
  AddTextOption(*cmd, "--flavor", v.flavorName, "flavor of the instance")
      ->default_str(config::kStarterFlavorName);
  CLI::Option* image =
      AddTextOption(*cmd, "--image", v.image,
                    "container image (a dockerApp; default: registry.example.com/ORG/NAME:VERSION)");
  // `excludes` makes the parser reject a command line that gives both --manifest and --image.
  AddTextOption(*cmd, "--manifest", v.manifestFile,
                "Kubernetes manifest, relative to the file's folder (a k8sApp instead of an image)")
      ->type_name("FILE")
      ->excludes(image);
  cmd->add_flag("--force", values.force, "overwrite an existing file");
  registry.Register(cmd, [&values](const CommandContext& ctx) { return RunInit(values, ctx); });
}

int RunInit(const InitOptions& values, const CommandContext& ctx) {
  const std::string& file = values.file;
  const std::string text = config::StarterDeploymentFile(values.values);
  // This early look answers the common case before any other work, but it does not reserve the
  // name; the open below decides. A symbolic link with a missing target passes here and is still
  // refused there, because O_EXCL does not follow it.
  if (!values.force && ::access(file.c_str(), F_OK) == 0) {
    ctx.err << fmt::format("Error: {} already exists; use --force to overwrite it\n", file);
    return 1;
  }
  if (auto r = loads(text, file); !r) {
    ctx.err << fmt::format("Error: {} would not load, so it was not written: {}\n", file,
                           r.error().Message());
    return 1;
  }
  // O_EXCL: a file that appeared since the check above is not overwritten either.
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (values.force ? O_TRUNC : O_EXCL);
  int fd = -1;
  do {
    fd = ::open(file.c_str(), flags, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // Only an open with O_EXCL, so one without --force, reports EEXIST; it gets the same message
    // as the early check.
    if (errno == EEXIST) {
      ctx.err << fmt::format("Error: {} already exists; use --force to overwrite it\n", file);
    } else {
      ctx.err << fmt::format("Error: cannot write {}: {}\n", file, std::generic_category().message(errno));
    }
    return 1;
  }
  Result<void> written = writeAll(fd, text);
  // close can report a write error that the system had held back, so its result counts too. It is
  // called even after a failed write, which releases the descriptor, and the first error is the
  // one kept.
  if (::close(fd) != 0 && written) written = Fail(Error(std::generic_category().message(errno)));
  if (!written) {
    ctx.err << fmt::format("Error: cannot write {}: {}\n", file, written.error().Message());
    return 1;
  }
  ctx.out << fmt::format(
      "Wrote {}. Edit its values, then look at the plan:\n"
      "  ulvane apply -f {} --dry-run\n",
      file, file);
  return 0;
}

}  // namespace ulvane::cli
