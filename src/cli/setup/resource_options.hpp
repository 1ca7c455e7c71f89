#pragma once
// The values behind the options of the app and instance commands. One run executes one command,
// so options of different commands may share a value: --name of the app commands and --app of
// instance create are both the application name, and both --version options the version.
#include <string>

#include "cli/render/output_format.hpp"

namespace ulvane::cli {

struct ResourceOptions {
  std::string organization;  // --org
  std::string appName;       // app --name, instance create --app
  std::string appVersion;    // --version
  std::string region;        // --region
  std::string instanceName;  // instance --name
  std::string cloudletName;  // --cloudlet
  std::string cloudletOrg;   // --cloudlet-org
  std::string appID;         // --app-id: narrows instance show and list
  std::string flavor;        // --flavor
  // --output of show and list
  OutputFormat output = OutputFormat::Text;
};

}  // namespace ulvane::cli
