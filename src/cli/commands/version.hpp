#pragma once
// `ulvane version`: the program's own version and the versions of the libraries it runs with.
#include <cstdint>
#include <string>

#include <CLI/CLI.hpp>

#include "cli/core/command.hpp"
#include "sdk/codec/fields.hpp"

namespace ulvane::cli {

struct LibraryVersions {
  std::string libcurl;   // as loaded (curl_version_info)
  std::string openssl;   // as linked (OpenSSL_version)
  std::string yamlCpp;   // the package built against: the library has no version call
  std::string simdjson;  // the headers built against: the library has no version call
};

struct VersionInfo {
  std::int64_t formatVersion = 1;
  std::string version;   // the release, "0.1.0"
  std::string commit;    // `git describe --always --dirty` when the build was configured, or "unknown"
  std::string compiler;  // "GCC 12.2.0", "Clang 16.0.6"
  LibraryVersions libraries;
};

// The values of this build and of the libraries loaded with it.
VersionInfo CurrentVersionInfo();

// "ulvane 0.1.0": the first line of `ulvane version`, and all that `ulvane --version` prints.
std::string VersionLine();

// Adds `version` with its --output option.
void SetupVersionCommand(CLI::App& root, CommandRegistry& registry);

}  // namespace ulvane::cli

namespace ulvane::sdk {

template <>
inline constexpr auto kFields<cli::LibraryVersions> =
    RecordFields("LibraryVersions", Field("Libcurl", "libcurl", &cli::LibraryVersions::libcurl),
                 Field("OpenSSL", "openssl", &cli::LibraryVersions::openssl),
                 Field("YamlCpp", "yaml_cpp", &cli::LibraryVersions::yamlCpp),
                 Field("Simdjson", "simdjson", &cli::LibraryVersions::simdjson));

template <>
inline constexpr auto kFields<cli::VersionInfo> =
    RecordFields("VersionInfo", Field("FormatVersion", "format_version", &cli::VersionInfo::formatVersion),
                 Field("Version", "version", &cli::VersionInfo::version),
                 Field("Commit", "commit", &cli::VersionInfo::commit),
                 Field("Compiler", "compiler", &cli::VersionInfo::compiler),
                 Field("Libraries", "libraries", &cli::VersionInfo::libraries));

}  // namespace ulvane::sdk
