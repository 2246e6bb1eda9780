// Element and attribute lookup by local name, for package parts whose writers choose their
// own namespace prefixes ("x:row", "r:id").
#pragma once

#include <cstring>
#include <pugixml.hpp>

namespace sheets::xlsx::xml {

// The name of an element or attribute without its namespace prefix.
inline const char* local(const char* name) {
  const char* colon = std::strrchr(name, ':');
  return colon ? colon + 1 : name;
}
inline bool is(const pugi::xml_node& n, const char* name) { return std::strcmp(local(n.name()), name) == 0; }

inline pugi::xml_node child(const pugi::xml_node& n, const char* name) {
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element && is(c, name)) return c;
  return {};
}

// An attribute by local name ("r:id" is found as "id" with any prefix).
inline pugi::xml_attribute attr(const pugi::xml_node& n, const char* name) {
  for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute())
    if (std::strcmp(local(a.name()), name) == 0) return a;
  return {};
}

}  // namespace sheets::xlsx::xml
