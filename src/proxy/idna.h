// Host names with non-ASCII labels, turned into their ASCII (IDNA) form for look-ups.
#pragma once

#include <optional>
#include <string>

namespace proxy {

// Loads the encoder once so the first real look-up finds it ready; failures are ignored.
void _sb_warm_idna();

// The ASCII form of `host` ("例子.测试" -> "xn--fsqu00a.xn--0zwm56d"), or nothing when it has
// no valid form. ASCII names come back unchanged.
std::optional<std::string> idna_ascii(const std::string& host);

}  // namespace proxy
