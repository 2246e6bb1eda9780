/*
 * Switches fontconfig in this process to another configuration file and back, and reports which
 * family it then gives for "sans".
 */
#include "support/font_set.h"

#include <fontconfig/fontconfig.h>

#include <stdexcept>

namespace testsupport {

std::string no_dejavu_fonts_conf() { return std::string(TAVREL_SOURCE_DIR) + "/tests/support/no_dejavu_fonts.conf"; }

FontSet::FontSet(Kind kind) {
  if (kind == machine) return;
  const std::string conf = no_dejavu_fonts_conf();
  env_ = std::make_unique<ScopedEnv>("FONTCONFIG_FILE", conf.c_str());
  // Fontconfig reads its configuration once per process: read it again under the new file.
  if (!FcInitReinitialize()) throw std::runtime_error("fontconfig cannot read " + conf);
}

FontSet::~FontSet() {
  if (!env_) return;
  // The variable must be restored first, because the reinitialisation reads it to find the
  // configuration.
  env_.reset();
  FcInitReinitialize();
}

std::string FontSet::sans_family() {
  FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>("sans"));
  FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result;
  FcPattern* match = FcFontMatch(nullptr, pattern, &result);
  std::string family;
  FcChar8* name = nullptr;
  // The name points into match, so it is copied before match is destroyed. Without a match the
  // result is empty.
  if (match && FcPatternGetString(match, FC_FAMILY, 0, &name) == FcResultMatch) family = reinterpret_cast<char*>(name);
  if (match) FcPatternDestroy(match);
  FcPatternDestroy(pattern);
  return family;
}

}  // namespace testsupport
