// Writes the manual pages of ulvane and ulvane-emulator into a folder, one NAME.SECTION file each
// (packaging/manual_pages.hpp says where each comes from).
//   ulvane-man-pages DIR VERSION DATE EXAMPLES_DIR QUICKSTART_MD
#include <fstream>
#include <iostream>
#include <string>

#include "packaging/manual_pages.hpp"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::cerr << "usage: ulvane-man-pages DIR VERSION DATE EXAMPLES_DIR QUICKSTART_MD\n";
    return 2;
  }
  const std::string dir = argv[1];
  auto pages = ulvane::packaging::AllManualPages({argv[2], argv[3], argv[4], argv[5]});
  if (!pages) {
    std::cerr << "ulvane-man-pages: " << pages.error().Message() << "\n";
    return 1;
  }
  bool ok = true;
  for (const auto& page : *pages) {
    const std::string path = dir + "/" + page.name + "." + std::to_string(page.section);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << page.source;
    if (!out.flush()) {
      std::cerr << "ulvane-man-pages: cannot write " << path << "\n";
      ok = false;
    }
  }
  return ok ? 0 : 1;
}
