// A hash map from a Uuid to a position in a table of Uuids (a collection's internal_to_uuid),
// stored as positions only: a slot holds the 4-byte position, and the key is read back from the
// table. An entry costs its 4-byte slot and a control byte at a load of 7/8, about 6 bytes,
// where a slot that held the 16-byte key as well (UuidMap<uint32_t>) costs 24.
//
// Every method that reads or places keys takes the key table, `keys`, which must be the same
// table (grown by appending only) from one call to the next. An entry whose position names its
// own key in `keys` is kept as its position; any other entry (a position past the table, or one
// holding another key: only an inconsistent stored collection has such entries) is kept whole in
// a side list, so that every map of Uuid to u32 is still representable.
//
// The slots are laid out exactly as UuidMap lays them out for the same calls (same slot count,
// home slot and probing), so iteration visits the entries in the order UuidMap would. A control
// byte holds seven bits of the key's hash beside the full mark, so that a probe reads the key
// table only for slots whose bits match. Erasing shifts the following entries of the probe run
// back (no tombstones). Pointers into the map are invalidated by every change.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/common/cache_line_allocator.h"
#include "core/common/uuid.h"
#include "core/common/uuid_map.h"

namespace kestrine {

class UuidIndex {
 public:
  UuidIndex() = default;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Number of slots (0 before the first insertion).
  size_t slot_count() const { return slots_.size(); }

  // The position of `key`, or null.
  const uint32_t* get(const Uuid& key, std::span<const Uuid> keys) const {
    const size_t i = find_slot(key, keys);
    return i == slots_.size() ? nullptr : value_at(i);
  }
  // As std::unordered_map::at (tests only: the engine never throws).
  uint32_t at(const Uuid& key, std::span<const Uuid> keys) const {
    const uint32_t* value = get(key, keys);
    if (value == nullptr) throw std::out_of_range("UuidIndex::at");
    return *value;
  }
  bool contains(const Uuid& key, std::span<const Uuid> keys) const {
    return find_slot(key, keys) != slots_.size();
  }

  // Stores `position` under `key`; true when the key was new.
  bool insert_or_assign(const Uuid& key, uint32_t position, std::span<const Uuid> keys) {
    return put(key, position, keys, /*overwrite=*/true);
  }
  // Stores `position` under `key` unless the key is present; true when it was new.
  bool emplace(const Uuid& key, uint32_t position, std::span<const Uuid> keys) {
    return put(key, position, keys, /*overwrite=*/false);
  }

  // Removes `key`; returns how many entries were removed (0 or 1).
  size_t erase(const Uuid& key, std::span<const Uuid> keys) {
    size_t hole = find_slot(key, keys);
    if (hole == slots_.size()) return 0;
    if (control_[hole] == kSide) drop_side(slots_[hole], keys);
    // Backward shift, as in UuidMap::erase.
    for (size_t next = after(hole); control_[next] != kEmpty; next = after(next)) {
      const size_t home = home_of(key_at(next, keys));
      const bool stays =
          hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
      if (stays) continue;
      slots_[hole] = slots_[next];
      control_[hole] = control_[next];
      hole = next;
    }
    control_[hole] = kEmpty;
    slots_[hole] = 0;
    --size_;
    return 1;
  }

  void clear() { *this = UuidIndex(); }

  // Makes room for `count` entries: the smallest table that holds them, or an eighth more slots
  // when that is more (as UuidMap::reserve).
  void reserve(size_t count, std::span<const Uuid> keys) {
    const size_t wanted = UuidMap<uint32_t>::slots_for(count);
    if (wanted > slots_.size()) rehash(std::max(wanted, slots_.size() + slots_.size() / 8), keys);
  }

  // Calls f(key, position) for every entry, in slot order.
  template <typename F>
  void for_each(std::span<const Uuid> keys, F&& f) const {
    for (size_t i = 0; i < slots_.size(); ++i) {
      if (control_[i] != kEmpty) f(key_at(i, keys), *value_at(i));
    }
  }

  // Whether `a` (over `a_keys`) and `b` (over `b_keys`) hold the same keys with equal positions.
  static bool same_entries(const UuidIndex& a, std::span<const Uuid> a_keys, const UuidIndex& b,
                           std::span<const Uuid> b_keys) {
    if (a.size_ != b.size_) return false;
    bool same = true;
    a.for_each(a_keys, [&](const Uuid& key, uint32_t position) {
      const uint32_t* other = b.get(key, b_keys);
      same = same && other != nullptr && *other == position;
    });
    return same;
  }

  // Heap bytes held: the slots, their control bytes and the side list.
  size_t memory_bytes() const {
    return slots_.capacity() * sizeof(uint32_t) + control_.capacity() +
           side_.capacity() * sizeof(side_[0]);
  }

 private:
  // Control bytes: empty; an entry kept in the side list (its slot holds the list index); or
  // kPosition plus seven bits of the key's hash for an entry kept as its position.
  static constexpr uint8_t kEmpty = 0;
  static constexpr uint8_t kSide = 1;
  static constexpr uint8_t kPosition = 0x80;

  size_t after(size_t i) const { return i + 1 == slots_.size() ? 0 : i + 1; }

  size_t home_of(const Uuid& key) const { return UuidMap<uint32_t>::home_slot(key, slots_.size()); }
  static uint8_t tag_of(const Uuid& key) {
    return static_cast<uint8_t>(kPosition | (UuidMap<uint32_t>::mix(key) & 0x7f));
  }

  const Uuid& key_at(size_t i, std::span<const Uuid> keys) const {
    return control_[i] == kSide ? side_[slots_[i]].first : keys[slots_[i]];
  }
  const uint32_t* value_at(size_t i) const {
    return control_[i] == kSide ? &side_[slots_[i]].second : &slots_[i];
  }

  // Index of `key`'s slot, or slots_.size() when absent.
  size_t find_slot(const Uuid& key, std::span<const Uuid> keys) const {
    if (size_ == 0) return slots_.size();
    const uint8_t tag = tag_of(key);
    for (size_t i = home_of(key);; i = after(i)) {
      const uint8_t control = control_[i];
      if (control == kEmpty) return slots_.size();
      if (control == tag ? keys[slots_[i]] == key
                         : control == kSide && side_[slots_[i]].first == key) {
        return i;
      }
    }
  }

  // Writes the entry (key, position) into slot i, as a position when it names its key.
  void store(size_t i, const Uuid& key, uint32_t position, std::span<const Uuid> keys) {
    if (position < keys.size() && keys[position] == key) {
      control_[i] = tag_of(key);
      slots_[i] = position;
      return;
    }
    control_[i] = kSide;
    slots_[i] = static_cast<uint32_t>(side_.size());
    side_.emplace_back(key, position);
  }

  bool put(const Uuid& key, uint32_t position, std::span<const Uuid> keys, bool overwrite) {
    if (const size_t found = find_slot(key, keys); found != slots_.size()) {
      if (overwrite) {
        if (control_[found] == kSide) drop_side(slots_[found], keys);
        store(found, key, position, keys);
      }
      return false;
    }
    const size_t wanted = UuidMap<uint32_t>::slots_for(size_ + 1);
    if (wanted > slots_.size()) rehash(std::max(wanted, 2 * slots_.size()), keys);
    size_t i = home_of(key);
    while (control_[i] != kEmpty) i = after(i);
    store(i, key, position, keys);
    ++size_;
    return true;
  }

  // Removes side list entry `index`, moving the last one into its place (and its slot's index).
  void drop_side(uint32_t index, std::span<const Uuid> keys) {
    const auto last = static_cast<uint32_t>(side_.size() - 1);
    if (index != last) {
      // Found before the move, while no other slot can match the last entry's key.
      const size_t moved = find_slot(side_[last].first, keys);
      side_[index] = side_[last];
      slots_[moved] = index;
    }
    side_.pop_back();
  }

  void rehash(size_t slot_count, std::span<const Uuid> keys) {
    CacheLineVector<uint32_t> old_slots(slot_count, 0);
    CacheLineVector<uint8_t> old_control(slot_count, kEmpty);
    old_slots.swap(slots_);
    old_control.swap(control_);
    for (size_t j = 0; j < old_slots.size(); ++j) {
      if (old_control[j] == kEmpty) continue;
      const Uuid& key = old_control[j] == kSide ? side_[old_slots[j]].first : keys[old_slots[j]];
      size_t i = home_of(key);
      while (control_[i] != kEmpty) i = after(i);
      control_[i] = old_control[j];
      slots_[i] = old_slots[j];
    }
  }

  // Large tables are mappings of their own (cache_line_allocator.h): a table replaced as the map
  // grows goes back to the system whole instead of leaving a hole in the heap.
  CacheLineVector<uint32_t> slots_;
  CacheLineVector<uint8_t> control_;
  std::vector<std::pair<Uuid, uint32_t>> side_;  // entries whose position names another key
  size_t size_ = 0;
};

}  // namespace kestrine
