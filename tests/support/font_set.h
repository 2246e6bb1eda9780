#pragma once

#include <memory>
#include <string>

#include "support/temp_dir.h"

namespace testsupport {

// The fonts Tk finds from here on in this process (and the programs it starts): the machine's
// own, or those of a fresh Debian 12 without DejaVu (Nimbus Sans as its sans), through a
// fontconfig file given as FONTCONFIG_FILE. The machine's come back when it goes.
class FontSet {
 public:
  enum Kind { machine, no_dejavu };
  explicit FontSet(Kind kind);
  ~FontSet();
  FontSet(const FontSet&) = delete;
  FontSet& operator=(const FontSet&) = delete;
  // The family fontconfig gives for "sans" now.
  static std::string sans_family();

 private:
  std::unique_ptr<ScopedEnv> env_;
};

// The fontconfig file of the fresh machine without DejaVu.
std::string no_dejavu_fonts_conf();

}  // namespace testsupport
