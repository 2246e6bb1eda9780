// A small map that keeps insertion order: a new key goes to the end, and a re-keyed entry
// (erase + insert) moves to the end as well. Every search over it runs in that order.
#pragma once

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

namespace text {

template <class K, class V>
class OrderedMap {
 public:
  using value_type = std::pair<K, V>;
  using iterator = typename std::vector<value_type>::iterator;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  void clear() { items_.clear(); }

  iterator find(const K& k) {
    return std::find_if(items_.begin(), items_.end(), [&](const value_type& p) { return p.first == k; });
  }
  const_iterator find(const K& k) const {
    return std::find_if(items_.begin(), items_.end(), [&](const value_type& p) { return p.first == k; });
  }
  bool contains(const K& k) const { return find(k) != end(); }
  V* get(const K& k) {
    auto it = find(k);
    return it == end() ? nullptr : &it->second;
  }
  const V* get(const K& k) const {
    auto it = find(k);
    return it == end() ? nullptr : &it->second;
  }
  V& at(const K& k) {
    auto it = find(k);
    if (it == end()) throw std::out_of_range("no such key");
    return it->second;
  }
  // Sets the value; an existing key keeps its place, a new one goes to the end.
  V& set(const K& k, V v) {
    auto it = find(k);
    if (it != end()) {
      it->second = std::move(v);
      return it->second;
    }
    items_.emplace_back(k, std::move(v));
    return items_.back().second;
  }
  V& operator[](const K& k) {
    auto it = find(k);
    if (it != end()) return it->second;
    items_.emplace_back(k, V{});
    return items_.back().second;
  }
  bool erase(const K& k) {
    auto it = find(k);
    if (it == end()) return false;
    items_.erase(it);
    return true;
  }
  // Moves the entry of `from` to the end under the key `to` (replacing an entry of `to`).
  bool rekey(const K& from, const K& to) {
    auto it = find(from);
    if (it == end()) return false;
    V v = std::move(it->second);
    items_.erase(it);
    erase(to);
    items_.emplace_back(to, std::move(v));
    return true;
  }
  std::vector<K> keys() const {
    std::vector<K> out;
    for (auto& p : items_) out.push_back(p.first);
    return out;
  }

 private:
  std::vector<value_type> items_;
};

}  // namespace text
