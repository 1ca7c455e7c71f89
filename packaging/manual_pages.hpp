#pragma once
// Every manual page the two packages ship, rendered: ulvane(1) and one page per command from the
// command tree, ulvane-emulator(1) from its command line, ulvane-deployment(5) from the loader's
// tables of keys and the example files, and ulvane-quickstart(7) from the quick start's Markdown.
// The page generator writes them; the tests read them as the packages ship them.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "cli/render/manual.hpp"

namespace ulvane::packaging {

struct ManualSources {
  std::string version;               // "0.1.0"
  std::string date;                  // "2026-12-21"
  std::filesystem::path examples;    // the folder of the example deployment files
  std::filesystem::path quickstart;  // the quick start's Markdown
};

Result<std::vector<cli::ManualPage>> AllManualPages(const ManualSources& sources);

// The quick start's Markdown as a page of section 7: its "## " headings become sections, code
// blocks are shown as typed, inline code and links read as plain text.
cli::ManualPage QuickStartPage(std::string_view markdown, const cli::ManualInfo& info);

}  // namespace ulvane::packaging
