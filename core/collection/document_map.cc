/*
 * Stores documents for a collection in one character arena, each text preceded by a 4-byte index
 * into a side table when it has metadata, with a fixed-size slot per internal id. A key that has
 * no valid node yet is kept in `unplaced_` and moved to its slot by place(), and staged documents
 * wait in `staged_` until place() files them in order. Lookups resolve a key to a node through the
 * caller's id tables on every call, so those tables must be current. Releases count arena bytes as
 * garbage, and inserts and erases rewrite the arena once enough has piled up.
 */
#include "core/collection/document_map.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "core/common/assert.h"

namespace kestrine {
namespace {

// A function-local static gives views of documents without metadata a reference that outlives
// every call.
const Metadata& no_metadata() {
  static const Metadata empty;
  return empty;
}

// The metadata index written in the arena before the text at `text`.
uint32_t metadata_index(const char* text) {
  // The index sits just before the text in a char arena with no alignment, so it is copied out
  // rather than read through a cast.
  uint32_t index;
  std::memcpy(&index, text - 4, 4);
  return index;
}

// Arena bytes removed documents may hold before the arena is rewritten: below this, rewriting
// would cost more than the bytes are worth.
constexpr uint64_t kMinGarbage = uint64_t{1} << 16;

// Growth of the slot table and the text arena by at least an eighth, as the index's per-node
// tables: little room left over, appends still amortised constant time.
constexpr size_t kMinimumStep = 1024;

}  // namespace

// A map entry counts only when its node is in range and maps back to the same key, so a stale
// entry in `uuid_to_internal` yields kNoNode rather than another document's slot.
uint32_t DocumentMap::node_of(const Uuid& key, const IdTables& ids) {
  const uint32_t* node = ids.uuid_to_internal.get(key, ids.internal_to_uuid);
  if (node == nullptr || *node >= ids.internal_to_uuid.size() ||
      ids.internal_to_uuid[*node] != key) {
    return kNoNode;
  }
  return *node;
}

DocumentMap::Iterator::Iterator(const DocumentMap* map, std::span<const Uuid> keys, size_t node,
                                UuidMap<Stored>::const_iterator unplaced)
    : map_(map), keys_(keys), node_(node), unplaced_(unplaced) {
  // Starts on the first present slot, so an iterator built at node 0 over an empty prefix does not
  // stop on a hole.
  skip_absent();
}

void DocumentMap::Iterator::skip_absent() {
  while (node_ < map_->slots_.size() && !map_->slots_[node_].present()) ++node_;
}

DocumentView DocumentMap::Iterator::operator*() const {
  // Slots are walked first, in node order; once `node_` passes the table, the iterator reads from
  // `unplaced_`.
  if (node_ < map_->slots_.size()) {
    KESTRINE_ASSERT(node_ < keys_.size());
    return map_->view(keys_[node_], map_->slots_[node_]);
  }
  return map_->view(unplaced_->first, unplaced_->second);
}

DocumentMap::Iterator& DocumentMap::Iterator::operator++() {
  if (node_ < map_->slots_.size()) {
    ++node_;
    skip_absent();
  } else {
    ++unplaced_;
  }
  return *this;
}

// The end iterator sits past the last slot and at the end of `unplaced_`, so both halves must be
// exhausted before the two compare equal.
DocumentMap::Range DocumentMap::all(std::span<const Uuid> internal_to_uuid) const {
  return Range{Iterator(this, internal_to_uuid, 0, unplaced_.begin()),
               Iterator(this, internal_to_uuid, slots_.size(), unplaced_.end())};
}

DocumentView DocumentMap::view(const Uuid& key, const Stored& stored) const {
  // `own_ids_` only holds keys whose document id differs from the key, so a missing entry means
  // the id is the key itself.
  const Uuid* own = own_ids_.empty() ? nullptr : own_ids_.get(key);
  const char* text = texts_.data() + stored.offset();
  return DocumentView{key, own != nullptr ? *own : key, std::string_view(text, stored.length),
                      stored.has_metadata() ? metadata_[metadata_index(text)] : no_metadata()};
}

const DocumentMap::Stored* DocumentMap::stored(const Uuid& key, const IdTables& ids) const {
  const uint32_t node = node_of(key, ids);
  // A present slot wins; otherwise the key may still be waiting in `unplaced_`. Documents in
  // `staged_` are never found here.
  if (node < slots_.size() && slots_[node].present()) return &slots_[node];
  return unplaced_.empty() ? nullptr : unplaced_.get(key);
}

std::optional<DocumentView> DocumentMap::find(const Uuid& key, const IdTables& ids) const {
  const Stored* found = stored(key, ids);
  if (found == nullptr) return std::nullopt;
  return view(key, *found);
}

DocumentPtr DocumentMap::get(const Uuid& key, const IdTables& ids) const {
  const auto found = find(key, ids);
  return found ? share_document(*found) : nullptr;
}

DocumentMap::Stored DocumentMap::store(std::string_view text, Metadata metadata) {
  Stored stored;
  stored.flags = Stored::kPresent;
  stored.length = static_cast<uint32_t>(text.size());
  // Room for the index bytes and the text is reserved in one step, so the two inserts below do not
  // reallocate between them.
  grow_texts(text.size() + (metadata.empty() ? 0 : 4));
  if (!metadata.empty()) {
    stored.flags |= Stored::kMetadata;
    uint32_t index;
    // Freed metadata indexes are reused first, which keeps `metadata_` from growing with churn.
    if (free_metadata_.empty()) {
      index = static_cast<uint32_t>(metadata_.size());
      metadata_.push_back(std::move(metadata));
    } else {
      index = free_metadata_.back();
      free_metadata_.pop_back();
      metadata_[index] = std::move(metadata);
    }
    char bytes[4];
    std::memcpy(bytes, &index, 4);
    texts_.insert(texts_.end(), bytes, bytes + 4);
  }
  // The offset points past the index bytes at the text itself. For example, an empty arena storing
  // "abc" with metadata puts the index at 0..3, sets the offset to 4 and ends at size 7.
  stored.set_offset(texts_.size());
  texts_.insert(texts_.end(), text.begin(), text.end());
  return stored;
}

void DocumentMap::release(const Stored& stored) {
  // Only accounting happens here: the bytes stay in the arena until compaction, and clearing the
  // slot or entry is left to the caller.
  garbage_ += stored.arena_bytes();
  if (stored.has_metadata()) {
    const uint32_t index = metadata_index(texts_.data() + stored.offset());
    metadata_[index] = Metadata();
    free_metadata_.push_back(index);
  }
}

DocumentMap::Stored& DocumentMap::slot(uint32_t node) {
  if (node >= slots_.size()) {
    // Growing through reserve_nodes first keeps the at-least-an-eighth step instead of growing to
    // exactly node+1 each time.
    reserve_nodes(static_cast<size_t>(node) + 1);
    slots_.resize(static_cast<size_t>(node) + 1);
  }
  return slots_[node];
}

void DocumentMap::insert_or_assign(const Uuid& key, const DocumentView& document,
                                   const IdTables& ids) {
  // A view of this very map would be invalidated by the arena's growth: copied first.
  const char* text = document.text.data();
  const auto* metadata = reinterpret_cast<const char*>(&document.metadata);
  const auto* metadata_table = reinterpret_cast<const char*>(metadata_.data());
  // Store may reallocate `texts_` or `metadata_`, so a source pointing into either is copied
  // before anything changes. The metadata is copied into the by-value parameter at the call.
  if ((text >= texts_.data() && text < texts_.data() + texts_.size()) ||
      (metadata >= metadata_table &&
       metadata < metadata_table + metadata_.size() * sizeof(Metadata))) {
    const std::string copy(document.text);
    insert_or_assign(key, document.id, copy, document.metadata, ids);
    return;
  }
  insert_or_assign(key, document.id, document.text, document.metadata, ids);
}

void DocumentMap::insert_or_assign(const Uuid& key, const Document& document, const IdTables& ids) {
  insert_or_assign(key, document.id, document.text, document.metadata, ids);
}

void DocumentMap::insert_or_assign(const Uuid& key, const Uuid& id, std::string_view text,
                                   Metadata metadata, const IdTables& ids) {
  const uint32_t node = node_of(key, ids);
  // A document kept by key before its key had a node moves to the node.
  if (!unplaced_.empty()) {
    // Any copy under the key in `unplaced_` is dropped first, so a key that has since gained a
    // node is never held twice.
    if (const Stored* old = unplaced_.get(key)) {
      release(*old);
      unplaced_.erase(key);
      // Each removal decrements `size_` and the single increment below adds the new document, so a
      // replacement leaves the count unchanged.
      --size_;
    }
  }
  if (node != kNoNode) {
    if (node < slots_.size() && slots_[node].present()) {
      // The old document is released before storing, so its metadata index may be reused at once
      // by the new one.
      release(slots_[node]);
      --size_;
    }
    const Stored stored = store(text, std::move(metadata));
    slot(node) = stored;
  } else {
    unplaced_.insert_or_assign(key, store(text, std::move(metadata)));
  }
  ++size_;
  remember_own_id(key, id);
  compact_if_wasteful();
}

bool DocumentMap::erase(const Uuid& key, const IdTables& ids) {
  const uint32_t node = node_of(key, ids);
  if (node < slots_.size() && slots_[node].present()) {
    release(slots_[node]);
    // An empty Stored marks the slot absent, which is what iteration and lookups test.
    slots_[node] = Stored{};
  } else if (const Stored* old = unplaced_.empty() ? nullptr : unplaced_.get(key)) {
    release(*old);
    unplaced_.erase(key);
  } else {
    return false;
  }
  --size_;
  if (!own_ids_.empty()) own_ids_.erase(key);
  compact_if_wasteful();
  return true;
}

void DocumentMap::clear() { *this = DocumentMap(); }

void DocumentMap::stage(const Uuid& key, const Uuid& id, std::string_view text, Metadata metadata) {
  // The document takes arena space and counts in `size_` now, but stays out of lookups and
  // iteration until place().
  staged_.emplace_back(key, store(text, std::move(metadata)));
  ++size_;
  remember_own_id(key, id);
}

void DocumentMap::remember_own_id(const Uuid& key, const Uuid& id) {
  // Storing an entry only when the id differs keeps `own_ids_` empty in the common case, and the
  // emptiness checks then skip the lookup.
  if (id != key) {
    own_ids_.insert_or_assign(key, id);
  } else if (!own_ids_.empty()) {
    own_ids_.erase(key);
  }
}

void DocumentMap::place(const IdTables& ids) {
  // Reserving up front lets slot() grow the table at most once for the whole pass.
  if (unplaced_.empty() && staged_.empty()) return;
  reserve_nodes(ids.internal_to_uuid.size());
  UuidMap<Stored> still;
  for (const auto& [key, stored] : unplaced_) {
    const uint32_t node = node_of(key, ids);
    if (node == kNoNode) {
      still.insert_or_assign(key, stored);
      continue;
    }
    Stored& at = slot(node);
    // Only the key's own document is ever kept at its node, and the key is kept here.
    KESTRINE_ASSERT(!at.present());
    at = stored;
  }
  unplaced_ = std::move(still);
  // Staged documents in order: one under a key already placed replaces that one.
  for (const auto& [key, stored] : staged_) {
    // Staged entries are handled after the unplaced ones and in staging order, so the last one
    // staged under a key is the one kept.
    const uint32_t node = node_of(key, ids);
    Stored* old = nullptr;
    if (node != kNoNode) {
      old = &slot(node);
      if (!old->present()) old = nullptr;
    } else if (!unplaced_.empty()) {
      old = unplaced_.get(key);
    }
    if (old != nullptr) {
      release(*old);
      --size_;
    }
    if (node != kNoNode) {
      slot(node) = stored;
    } else {
      unplaced_.insert_or_assign(key, stored);
    }
  }
  // Given back, not only emptied (assigning {} would keep the capacity).
  decltype(staged_)().swap(staged_);
  compact_if_wasteful();
}

void DocumentMap::renumber(std::span<const Uuid> old_keys, const IdTables& ids) {
  // Slots are keyed by old node numbers, so the old table is set aside and each present slot is
  // looked up by its old key in `old_keys`. Arena offsets are untouched, so texts need no copying.
  CacheLineVector<Stored> old_slots = std::exchange(slots_, {});
  UuidMap<Stored> old_unplaced = std::exchange(unplaced_, {});
  reserve_nodes(ids.internal_to_uuid.size());
  const auto keep = [&](const Uuid& key, const Stored& stored) {
    const uint32_t node = node_of(key, ids);
    if (node == kNoNode) {
      unplaced_.insert_or_assign(key, stored);
    } else {
      slot(node) = stored;
    }
  };
  for (size_t node = 0; node < old_slots.size(); ++node) {
    if (!old_slots[node].present()) continue;
    KESTRINE_ASSERT(node < old_keys.size());
    keep(old_keys[node], old_slots[node]);
  }
  for (const auto& [key, stored] : old_unplaced) keep(key, stored);
}

void DocumentMap::reserve_nodes(size_t node_count) {
  if (node_count <= slots_.capacity()) return;
  // For example, 8000 slots at full capacity needing 8001 reserve max(8001, 9000) = 9000.
  slots_.reserve(std::max(node_count, slots_.size() + slots_.size() / 8));
}

void DocumentMap::reserve_staged(size_t documents) { staged_.reserve(staged_.size() + documents); }

void DocumentMap::reserve_text(size_t text_bytes, size_t with_metadata) {
  grow_texts(text_bytes + 4 * with_metadata);
}

void DocumentMap::grow_texts(size_t extra) {
  const size_t needed = texts_.size() + extra;
  if (needed <= texts_.capacity()) return;
  // A batch larger than the step gets exactly its own size.
  texts_.reserve(std::max(needed, texts_.size() + std::max(texts_.size() / 8, 4 * kMinimumStep)));
}

void DocumentMap::compact_if_wasteful() {
  // Compaction needs both at least 64 KiB of garbage and garbage making up at least half the
  // arena. For example, 100000 garbage bytes in a 200000-byte arena qualify, while 40000 bytes in
  // a 60000-byte arena do not.
  if (garbage_ < kMinGarbage || garbage_ * 2 < texts_.size()) return;
  CacheLineVector<char> kept;
  kept.reserve(texts_.size() - garbage_);
  const auto move_text = [&](Stored& stored) {
    const uint64_t start = kept.size();
    kept.insert(kept.end(), texts_.begin() + static_cast<ptrdiff_t>(stored.start()),
                texts_.begin() + static_cast<ptrdiff_t>(stored.start() + stored.arena_bytes()));
    // The gap between the offset and the start of the arena bytes (the metadata index, if any) is
    // kept, so metadata_index still reads the right bytes.
    stored.set_offset(start + (stored.offset() - stored.start()));
  };
  for (Stored& stored : slots_) {
    if (stored.present()) move_text(stored);
  }
  for (auto& [key, stored] : unplaced_) move_text(stored);
  texts_ = std::move(kept);
  garbage_ = 0;
}

size_t DocumentMap::memory_bytes() const {
  // Capacities are counted rather than sizes, so the reserved room is included.
  size_t total = slots_.capacity() * sizeof(Stored) + unplaced_.memory_bytes() + texts_.capacity() +
                 own_ids_.memory_bytes() + staged_.capacity() * sizeof(staged_[0]);
  total += metadata_.capacity() * sizeof(Metadata) + free_metadata_.capacity() * 4;
  return total;
}

}  // namespace kestrine
