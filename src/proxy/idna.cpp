#include "proxy/idna.h"

#include <cstdlib>

#include <idn2.h>

namespace proxy {

void _sb_warm_idna() { (void)idna_ascii("xn--test.example"); }

std::optional<std::string> idna_ascii(const std::string& host) {
  bool ascii = true;
  for (unsigned char c : host)
    if (c >= 0x80) ascii = false;
  if (ascii) return host;
  char* out = nullptr;
  int rc = idn2_to_ascii_8z(host.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  if (rc != IDN2_OK || !out) {
    if (out) idn2_free(out);
    return std::nullopt;
  }
  std::string r(out);
  idn2_free(out);
  return r;
}

}  // namespace proxy
