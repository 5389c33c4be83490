#pragma once
// The object type of the program's JSON (core/json.h): keys kept in the order they were first
// inserted, as nlohmann::ordered_map keeps them, and found through a hash index beside them, so
// that an object of n keys costs O(n) to build and O(1) per lookup instead of the n²/2 key
// comparisons of a linear search (a 1 MiB request body of short distinct keys held the loop for
// seconds). Objects of up to LINEAR_KEYS keys keep no index: a search over a few keys is as fast.
// The index holds positions into the vector, so moving the vector's storage costs it nothing.
// Keys are hashed under a key drawn at random per process (SipHash), so a client cannot prepare
// a body whose keys all collide.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace velmora {

// The keyed hash of an object key (SipHash-2-4 under this process's random key).
std::uint64_t json_key_hash(std::string_view key) noexcept;

template <class Key, class T, class IgnoredLess = std::less<Key>,
          class Allocator = std::allocator<std::pair<const Key, T>>>
class JsonObjectMap : private std::vector<std::pair<const Key, T>, Allocator> {
  using Container = std::vector<std::pair<const Key, T>, Allocator>;

 public:
  using key_type = Key;
  using mapped_type = T;
  using value_type = typename Container::value_type;
  using size_type = typename Container::size_type;
  using difference_type = typename Container::difference_type;
  using allocator_type = typename Container::allocator_type;
  using reference = typename Container::reference;
  using const_reference = typename Container::const_reference;
  using iterator = typename Container::iterator;
  using const_iterator = typename Container::const_iterator;
  using reverse_iterator = typename Container::reverse_iterator;
  using const_reverse_iterator = typename Container::const_reverse_iterator;
  using key_compare = std::equal_to<>;

  // Objects of at most this many keys are searched from the front, without an index.
  static constexpr size_type LINEAR_KEYS = 8;

  JsonObjectMap() = default;
  explicit JsonObjectMap(const Allocator& alloc) : Container(alloc) {}
  template <class It>
  JsonObjectMap(It first, It last, const Allocator& alloc = Allocator()) : Container(alloc) {
    insert(first, last);
  }
  JsonObjectMap(std::initializer_list<value_type> init, const Allocator& alloc = Allocator()) : Container(alloc) {
    insert(init.begin(), init.end());
  }

  using Container::begin;
  using Container::capacity;
  using Container::cbegin;
  using Container::cend;
  using Container::crbegin;
  using Container::crend;
  using Container::empty;
  using Container::end;
  using Container::get_allocator;
  using Container::max_size;
  using Container::rbegin;
  using Container::rend;
  using Container::reserve;
  using Container::size;

  void clear() noexcept {
    Container::clear();
    slots_.clear();
  }

  template <class K>
  iterator find(const K& key) {
    const size_type at = locate(std::string_view(key));
    return at == NONE ? end() : begin() + static_cast<difference_type>(at);
  }
  template <class K>
  const_iterator find(const K& key) const {
    const size_type at = locate(std::string_view(key));
    return at == NONE ? end() : begin() + static_cast<difference_type>(at);
  }
  template <class K>
  size_type count(const K& key) const {
    return locate(std::string_view(key)) == NONE ? 0 : 1;
  }
  template <class K>
  bool contains(const K& key) const {
    return count(key) == 1;
  }

  template <class K>
  T& at(const K& key) {
    const size_type i = locate(std::string_view(key));
    if (i == NONE) throw std::out_of_range("key not found");
    return Container::operator[](i).second;
  }
  template <class K>
  const T& at(const K& key) const {
    const size_type i = locate(std::string_view(key));
    if (i == NONE) throw std::out_of_range("key not found");
    return Container::operator[](i).second;
  }

  // The value of `key`, a default one appended when the key is new. A key met again keeps its
  // first place (a duplicate key in parsed text: its last value, at its first key's place).
  template <class K>
  T& operator[](K&& key) {
    return emplace(std::forward<K>(key)).first->second;
  }
  template <class K>
  const T& operator[](const K& key) const {
    return at(key);
  }

  // Appends `key` with a value made of `args` unless the key is there (then nothing changes).
  template <class K, class... Args>
  std::pair<iterator, bool> emplace(K&& key, Args&&... args) {
    const std::string_view text(key);
    const std::uint64_t hash = slots_.empty() ? 0 : json_key_hash(text);
    const size_type found = slots_.empty() ? linear_find(text) : indexed_find(text, hash);
    if (found != NONE) return {begin() + static_cast<difference_type>(found), false};
    Container::emplace_back(std::piecewise_construct, std::forward_as_tuple(std::forward<K>(key)),
                            std::forward_as_tuple(std::forward<Args>(args)...));
    try {
      indexed_append(hash);
    } catch (...) {
      Container::pop_back();
      throw;
    }
    return {std::prev(end()), true};
  }

  std::pair<iterator, bool> insert(value_type&& value) { return emplace(value.first, std::move(value.second)); }
  std::pair<iterator, bool> insert(const value_type& value) { return emplace(value.first, value.second); }
  template <class It>
  void insert(It first, It last) {
    for (; first != last; ++first) insert(*first);
  }

  template <class K, std::enable_if_t<!std::is_convertible_v<K, const_iterator>, int> = 0>
  size_type erase(const K& key) {
    const size_type i = locate(std::string_view(key));
    if (i == NONE) return 0;
    erase(begin() + static_cast<difference_type>(i));
    return 1;
  }
  iterator erase(iterator pos) { return erase(pos, std::next(pos)); }
  // Keeps the order of the keys after the erased ones (the vector's keys are const: they are
  // moved down by destroying and constructing in place, as nlohmann::ordered_map does).
  iterator erase(iterator first, iterator last) {
    if (first == last) return first;
    const auto gap = std::distance(first, last);
    const auto offset = std::distance(begin(), first);
    for (auto it = first; std::next(it, gap) != end(); ++it) {
      it->~value_type();
      new (&*it) value_type{std::move(*std::next(it, gap))};
    }
    Container::resize(size() - static_cast<size_type>(gap));
    reindex();
    return begin() + offset;
  }

  friend bool operator==(const JsonObjectMap& a, const JsonObjectMap& b) {
    return static_cast<const Container&>(a) == static_cast<const Container&>(b);
  }
  friend auto operator<=>(const JsonObjectMap& a, const JsonObjectMap& b) {
    return static_cast<const Container&>(a) <=> static_cast<const Container&>(b);
  }

 private:
  static constexpr size_type NONE = static_cast<size_type>(-1);
  using Slot = std::uint32_t;  // a key's place + 1; 0 is an empty slot

  size_type linear_find(std::string_view key) const {
    for (size_type i = 0; i < size(); ++i) {
      if (std::string_view(Container::operator[](i).first) == key) return i;
    }
    return NONE;
  }
  size_type indexed_find(std::string_view key, std::uint64_t hash) const {
    const size_type mask = slots_.size() - 1;
    for (size_type s = hash & mask; slots_[s] != 0; s = (s + 1) & mask) {
      const size_type i = slots_[s] - 1;
      if (std::string_view(Container::operator[](i).first) == key) return i;
    }
    return NONE;
  }
  size_type locate(std::string_view key) const {
    return slots_.empty() ? linear_find(key) : indexed_find(key, json_key_hash(key));
  }
  void place(size_type i, std::uint64_t hash) {
    const size_type mask = slots_.size() - 1;
    size_type s = hash & mask;
    while (slots_[s] != 0) s = (s + 1) & mask;
    slots_[s] = static_cast<Slot>(i + 1);
  }
  // Records the key just appended: builds the index once the object outgrows LINEAR_KEYS and
  // doubles it before it is half full.
  void indexed_append(std::uint64_t hash) {
    if (slots_.empty()) {
      if (size() > LINEAR_KEYS) reindex();
      return;
    }
    if (size() * 2 > slots_.size()) {
      reindex();
    } else {
      place(size() - 1, hash);
    }
  }
  void reindex() {
    if (size() <= LINEAR_KEYS) {
      std::vector<Slot>().swap(slots_);
      return;
    }
    if (size() >= std::numeric_limits<Slot>::max() / 4) throw std::length_error("JSON object too large");
    size_type want = 16;
    while (want < size() * 4) want *= 2;
    std::vector<Slot> fresh(want, 0);
    slots_.swap(fresh);
    // Every insertion refuses a key that is there already: the keys are distinct.
    for (size_type i = 0; i < size(); ++i) place(i, json_key_hash(Container::operator[](i).first));
  }

  std::vector<Slot> slots_;
};

}  // namespace velmora
