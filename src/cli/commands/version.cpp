/*
 * Gathers the versions of the program, its compiler and its libraries, and prints them as lines of
 * text or as JSON. CurrentVersionInfo fills one record from build-time macros, header constants
 * and calls into the libraries, and the body registered by SetupVersionCommand shows that record.
 * VersionLine stands apart: it needs only the version macro and asks no library.
 */
#include "cli/commands/version.hpp"

#include <openssl/crypto.h>
#include <openssl/opensslv.h>
#include <simdjson.h>

#include <memory>

#include <fmt/format.h>

#include "cli/render/output_format.hpp"
#include "sdk/http/curl_library.hpp"

// Set by the build for this file alone, so that a new version recompiles nothing else.
#ifndef ULVANE_VERSION_TEXT
#define ULVANE_VERSION_TEXT "unknown"
#endif
#ifndef ULVANE_COMMIT_TEXT
#define ULVANE_COMMIT_TEXT "unknown"
#endif
#ifndef ULVANE_YAML_CPP_VERSION
#define ULVANE_YAML_CPP_VERSION "unknown"
#endif

namespace ulvane::cli {
namespace {

// Clang is tested first because it defines __GNUC__ as well and would otherwise be reported as
// GCC.
std::string compiler() {
#if defined(__clang__)
  return fmt::format("Clang {}.{}.{}", __clang_major__, __clang_minor__, __clang_patchlevel__);
#elif defined(__GNUC__)
  return fmt::format("GCC {}.{}.{}", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#else
  return "unknown";
#endif
}

// The headers pick the branch, but the text comes from the library at run time. Headers before
// OpenSSL 3 lack OPENSSL_VERSION_STRING, the bare number, so there the longer text is given.
std::string openssl() {
#if OPENSSL_VERSION_MAJOR >= 3
  return OpenSSL_version(OPENSSL_VERSION_STRING);  // "3.0.19"
#else
  return OpenSSL_version(OPENSSL_VERSION);  // "OpenSSL 1.1.1w  11 Sep 2023"
#endif
}

}  // namespace

VersionInfo CurrentVersionInfo() {
  VersionInfo info;
  info.version = ULVANE_VERSION_TEXT;
  info.commit = ULVANE_COMMIT_TEXT;
  info.compiler = compiler();
  auto loaded = sdk::http::Curl();
  // When libcurl cannot be had or names no version, the field reads "unknown" and the command
  // still succeeds.
  const curl_version_info_data* curl = loaded ? (*loaded)->version_info(CURLVERSION_NOW) : nullptr;
  info.libraries.libcurl = curl != nullptr && curl->version != nullptr ? curl->version : "unknown";
  info.libraries.openssl = openssl();
  info.libraries.yamlCpp = ULVANE_YAML_CPP_VERSION;
  info.libraries.simdjson = fmt::format("{}.{}.{}", static_cast<int>(simdjson::SIMDJSON_VERSION_MAJOR),
                                        static_cast<int>(simdjson::SIMDJSON_VERSION_MINOR),
                                        static_cast<int>(simdjson::SIMDJSON_VERSION_REVISION));
  return info;
}

std::string VersionLine() {
  return std::string("ulvane ") + ULVANE_VERSION_TEXT;
}

void SetupVersionCommand(CLI::App& root, CommandRegistry& registry) {
  CLI::App* cmd = root.add_subcommand("version", "Print the version of ulvane and of its libraries");
  // Lets the root's options be given after `version` too.
  cmd->fallthrough();
  // Held by a shared pointer because the registered body reads it after this function has
  // returned.
  auto format = std::make_shared<OutputFormat>(OutputFormat::Text);
  AddOutputOption(*cmd, *format);
  registry.Register(cmd, [format](const CommandContext& ctx) {
    const VersionInfo info = CurrentVersionInfo();
    if (*format == OutputFormat::JSON) return WriteJSON(ctx, info, sdk::ApiVersion::V2, "Error");
    ctx.out << VersionLine() << "\n"
            << "commit: " << info.commit << "\n"
            << "compiler: " << info.compiler << "\n"
            << "libcurl: " << info.libraries.libcurl << "\n"
            << "OpenSSL: " << info.libraries.openssl << "\n"
            << "yaml-cpp: " << info.libraries.yamlCpp << "\n"
            << "simdjson: " << info.libraries.simdjson << "\n";
    return 0;
  });
}

}  // namespace ulvane::cli
