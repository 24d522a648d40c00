/*
 * Tests the snapshot file forms, how corruption is reported, the validation rules, and saving and
 * loading files. Three byte forms are in play: a bare encoded collection; the same payload
 * followed by "KCR1" and a CRC32; and "KCE1" followed by a sealed envelope. parse_snapshot picks
 * the form from these markers. validate_snapshot then runs after decoding, and its messages come
 * back prefixed. write_snapshot writes through a ".tmp" sibling before the final "<name>.kestrine"
 * appears, and read_snapshot reads that file back with or without a key.
 */
#include "core/storage/snapshot.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/storage/checksum.h"
#include "core/storage/file_io.h"
#include "core/storage/records.h"
#include "core/storage/snapshot_validation.h"
#include "tests/core/engine_probes.h"
#include "tests/core/storage_test_support.h"

namespace kestrine {
namespace {

using testing::cut_tail;
using testing::empty_collection_c;
using testing::expect_same_content;
using testing::flip_byte;
using testing::random_collection;
using testing::RandomOptions;
using testing::TempDir;
using testing::to_bytes;

constexpr char kHexKey[] = "8f2a6c1e0b9d7f3a5c4e2b1d0f9e8d7c6b5a493827161504f3e2d1c0b9a89786";

// Parses the hex text again on each call, so every caller gets its own key object. Dereferencing
// the result assumes the text always parses.
KeyPtr test_key() { return *parse_key(kHexKey); }

// The seed fixes the random content. The name is always "small", which is why the file tests look
// for "small.kestrine".
CollectionData small_collection(uint64_t seed = 1, RandomOptions options = {.nodes = 6}) {
  std::mt19937_64 rng(seed);
  CollectionData data = random_collection(rng, options);
  data.name = "small";
  return data;
}

// A null key selects the checksummed form rather than the encrypted one.
std::vector<uint8_t> checksummed(const CollectionData& data) {
  return *encode_snapshot(data, nullptr);
}

// The error of reading `file` (as if it were at "dir/c.kestrine"), or "" on success.
std::string parse_failure(std::span<const uint8_t> file, const EncryptionKey* key = nullptr) {
  // The path is used only in messages. A fixed path keeps the expected texts constant.
  auto data = parse_snapshot(file, "dir/c.kestrine", key);
  if (data) return "";
  // Every failure here, truncation included, must have the kInvalidData kind. Only its message is
  // compared by callers.
  EXPECT_EQ(data.error().kind(), ErrorKind::kInvalidData) << data.error().message();
  return data.error().message();
}

void write_bytes(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
  // ASSERT_TRUE in a void helper only returns from the helper, so the caller's test goes on after
  // a failed write.
  ASSERT_TRUE(write_file_synced(path, bytes));
}

// --- File forms

TEST(SnapshotFormTest, EmptyCollectionFileIs216BytesEndingInKcr1AndTheCrc) {
  std::vector<uint8_t> file = checksummed(empty_collection_c());
  // The empty collection encodes to 208 bytes; the 8-byte trailer brings the file to 216.
  ASSERT_EQ(file.size(), 216u);
  const std::vector<uint8_t> trailer(file.end() - 8, file.end());
  // The CRC bytes read AB 71 82 03, which the mismatch message prints as 0xab718203, so the first
  // stored byte is the most significant.
  EXPECT_EQ(trailer, (std::vector<uint8_t>{'K', 'C', 'R', '1', 0xAB, 0x71, 0x82, 0x03}));
  EXPECT_EQ(std::vector<uint8_t>(file.begin(), file.end() - 8),
            encode_collection(empty_collection_c()));
}

TEST(SnapshotFormTest, EncryptedFileIsMagicThenEnvelope) {
  KeyPtr key = test_key();
  std::vector<uint8_t> file = *encode_snapshot(empty_collection_c(), key.get());
  // Beyond the 4-byte magic and the 208-byte payload, the envelope adds 12 + 16 bytes. That sum of
  // 28 is the minimum the too-short test expects.
  ASSERT_EQ(file.size(), 4u + 12 + 208 + 16);
  EXPECT_EQ(std::string(file.begin(), file.begin() + 4), "KCE1");
  // The envelope starts right after the magic, so the test skips exactly 4 bytes before unsealing.
  auto payload = unseal(*key, std::span<const uint8_t>(file).subspan(4));
  ASSERT_TRUE(payload.has_value());
  EXPECT_EQ(*payload, encode_collection(empty_collection_c()));
}

TEST(SnapshotFormTest, ABarePayloadIsAccepted) {
  CollectionData data = small_collection();
  // Neither marker is present, so the whole input is decoded as a record.
  auto read = parse_snapshot(encode_collection(data), "p", nullptr);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  expect_same_content(data, *read);
}

TEST(SnapshotFormTest, ExtraTrailingBytesAfterABareRecordAreIgnored) {
  std::vector<uint8_t> file = encode_collection(small_collection());
  // The decoder stops at the end of the record and never looks at what follows.
  file.insert(file.end(), {'j', 'u', 'n', 'k'});
  EXPECT_EQ(parse_failure(file), "");
  // Bytes after a checksummed file's trailer make it bare; the record still decodes.
  std::vector<uint8_t> extended = checksummed(small_collection());
  // The extra zero moves the trailer off the file's last 8 bytes, so "KCR1" is no longer found and
  // no CRC is checked.
  extended.push_back(0);
  EXPECT_EQ(parse_failure(extended), "");
}

TEST(SnapshotFormTest, AKeyIsNotNeededForAChecksummedFile) {
  KeyPtr key = test_key();
  // The key is ignored because the file carries no "KCE1" magic.
  EXPECT_EQ(parse_failure(checksummed(small_collection()), key.get()), "");
}

// --- Corruption, one case each

TEST(SnapshotCorruptionTest, FlippedPayloadByteFailsTheCrcCheck) {
  std::vector<uint8_t> file = checksummed(empty_collection_c());
  // Offset 100 falls inside the 208-byte payload, so the stored CRC stays intact while the
  // computed one changes.
  flip_byte(file, 100);
  std::vector<uint8_t> payload(file.begin(), file.end() - 8);
  // Eleven characters: "0x", eight hex digits and the terminating NUL.
  char computed[11];
  std::snprintf(computed, sizeof computed, "0x%08x", crc32(payload));
  EXPECT_EQ(parse_failure(file), std::string("Snapshot CRC32 mismatch: expected 0xab718203, got ") +
                                     computed + ". File may be corrupted: dir/c.kestrine");
}

TEST(SnapshotCorruptionTest, FlippedCrcByteFailsTheCrcCheckWithZeroPaddedValues) {
  std::vector<uint8_t> file = checksummed(empty_collection_c());
  // Zeroing the first CRC byte shows that the expected value keeps its leading zeros in the
  // message.
  file[file.size() - 4] = 0;  // stored 0x00718203
  EXPECT_EQ(parse_failure(file),
            "Snapshot CRC32 mismatch: expected 0x00718203, got 0xab718203. File may be "
            "corrupted: dir/c.kestrine");
}

TEST(SnapshotCorruptionTest, CuttingTheLast8BytesLeavesTheBarePayloadWhichStillLoads) {
  // Without its trailer a checksummed file is exactly its payload: a complete bare record.
  CollectionData data = small_collection();
  auto read = parse_snapshot(cut_tail(checksummed(data), 8), "p", nullptr);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  expect_same_content(data, *read);
}

TEST(SnapshotCorruptionTest, CuttingIntoThePayloadIsReadAsBareAndFailsToDecode) {
  std::vector<uint8_t> file = checksummed(small_collection());
  // A cut of 9 removes the trailer plus one payload byte; 16 and 100 cut deeper. In each case the
  // end no longer holds "KCR1", and decoding runs out of bytes.
  for (size_t cut : {9u, 16u, 100u}) {
    EXPECT_EQ(parse_failure(cut_tail(file, cut)), "io error: unexpected end of file") << cut;
  }
}

TEST(SnapshotCorruptionTest, Kce1WithoutAKeyFailsEvenWhenTheRestIsGarbage) {
  // The magic alone marks the file as encrypted. Without a key, nothing after the magic is read.
  std::vector<uint8_t> file = to_bytes("KCE1 this is not an envelope at all");
  EXPECT_EQ(parse_failure(file),
            "snapshot dir/c.kestrine is encrypted but no encryption key was provided");
  EXPECT_EQ(parse_failure(to_bytes("KCE1")),
            "snapshot dir/c.kestrine is encrypted but no encryption key was provided");
}

TEST(SnapshotCorruptionTest, EncryptedFileWithTheWrongKeyFailsToUnseal) {
  std::vector<uint8_t> file = *encode_snapshot(small_collection(), test_key().get());
  // A well-formed key that differs from the sealing key.
  KeyPtr other = *parse_key(std::string(64, '1'));
  EXPECT_EQ(parse_failure(file, other.get()), "decryption failed: wrong key or corrupted data");
}

TEST(SnapshotCorruptionTest, EncryptedFileCutBelowAnEnvelopeIsTooShort) {
  std::vector<uint8_t> file = to_bytes("KCE1");
  // 27 envelope bytes, one short of the 28-byte minimum.
  file.resize(4 + 27);
  EXPECT_EQ(parse_failure(file, test_key().get()),
            "encrypted data too short: 27 bytes (minimum 28)");
}

TEST(SnapshotCorruptionTest, FlippedCiphertextByteFailsToUnseal) {
  std::vector<uint8_t> file = *encode_snapshot(small_collection(), test_key().get());
  // Offset 40 lies past the magic, inside the envelope, so unsealing fails its integrity check.
  flip_byte(file, 40);
  EXPECT_EQ(parse_failure(file, test_key().get()),
            "decryption failed: wrong key or corrupted data");
}

class TinyFileTest : public ::testing::TestWithParam<size_t> {};

TEST_P(TinyFileTest, FilesOf0To3BytesAreBareAndTruncated) {
  // Prefixes of length 0 to 3 are too short to hold a 4-byte magic. They are decoded as bare
  // records and run out of bytes at once.
  std::vector<uint8_t> file = to_bytes(std::string("KCE").substr(0, GetParam()));
  EXPECT_EQ(parse_failure(file), "io error: unexpected end of file");
}

INSTANTIATE_TEST_SUITE_P(Snapshot, TinyFileTest, ::testing::Values(0, 1, 2, 3));

TEST(SnapshotCorruptionTest, ACountPokedHugeFailsAsTruncation) {
  std::vector<uint8_t> file = encode_collection(empty_collection_c());
  // Eight bytes at offset 17 are overwritten with 2^61. Claiming far more data than the file holds
  // yields the same truncation text as a cut file.
  testing::put_u64_le(file, 17, uint64_t{1} << 61);
  EXPECT_EQ(parse_failure(file), "io error: unexpected end of file");
}

// --- Validation rules, in order

struct RuleCase {
  // Shown by PrintTo and used as the generated test name, so each case must have a unique name.
  const char* name;
  // Breaks exactly one rule of the valid rule_base state.
  std::function<void(CollectionData&)> damage;
  // Left empty when the text depends on counts that rule_base draws at random.
  std::string message;  // after "snapshot validation failed: "
};

// Base for rule cases: a collection with 6 nodes of dimension 8 and a PQ codebook of 2
// subspaces, all tables consistent. Its graph is a ring on layer 0 under budgets of 4, with node
// 2 also on layer 1 (alone there, so without links) as the entry point.
CollectionData rule_base() {
  // Seed 3 with 8 dimensions and 2 subspaces gives 48 vector bytes and 12 PQ codes. The ring and
  // layers are rebuilt by hand on top of that.
  CollectionData data = small_collection(3, {.nodes = 6, .dimension = 8, .pq_subspaces = 2});
  HnswIndex& h = data.hnsw;
  // Both budgets are 4, while each ring node has 2 links, so the Budget case needs to lower m_max0
  // to 1 to fail.
  h.config.m = h.config.m_max0 = 4;
  h.neighbors.clear();
  for (uint32_t node = 0; node < 6; ++node) {
    h.layers[node] = node == 2 ? 1 : 0;
    // A node of level L gets L + 1 neighbour lists. Node 2 therefore has two lists, and its
    // layer-1 list stays empty.
    h.neighbors.add_node(h.layers[node] + 1u);
    // For example, node 0 links to 5 and 1, and node 5 links to 4 and 0.
    h.neighbors.assign(node, 0, std::vector<uint32_t>{(node + 5) % 6, (node + 1) % 6});
  }
  h.entry_point = 2;
  h.max_level = 1;
  return data;
}

// For example, VectorData expects 47 because 6 × 8 − 1 = 47, and PqCodes expects 13 because 6 × 2
// + 1 = 13.
const RuleCase kRuleCases[] = {
    {"HnswDimension", [](CollectionData& d) { d.hnsw.dimension = 9; },
     "HNSW dimension 9 != collection dimension 8"},
    {"VectorData", [](CollectionData& d) { d.hnsw.vector_data.pop_back(); },
     "vector_data length 47 != node_count(6) * dimension(8)"},
    {"VectorMin", [](CollectionData& d) { ++d.hnsw.headers.min_count; },
     "vector_min length 7 != node_count 6"},
    {"VectorScale", [](CollectionData& d) { d.hnsw.headers.scale_count = 0; },
     "vector_scale length 0 != node_count 6"},
    {"Neighbors", [](CollectionData& d) { d.hnsw.neighbors.add_node(0); },
     "neighbors length 7 != node_count 6"},
    {"Layers", [](CollectionData& d) { d.hnsw.layers.pop_back(); },
     "layers length 5 != node_count 6"},
    {"Deleted", [](CollectionData& d) { d.hnsw.deleted.push_back(1); },
     "deleted length 7 != node_count 6"},
    {"PqCodes", [](CollectionData& d) { d.hnsw.pq_codes.push_back(1); },
     "pq_codes length 13 != node_count(6) * num_subspaces(2)"},
    {"MoreIdMapEntriesThanSlots",
     [](CollectionData& d) {
       // Seven fresh ids all mapped to slot 0 push the map past the 6 slots, whatever the base
       // held.
       for (int i = 0; i < 7; ++i)
         d.uuid_to_internal.insert_or_assign(new_uuid(), 0, d.internal_to_uuid);
     },
     ""},  // message depends on the count; filled in by the test
    {"InternalToUuid",
     [](CollectionData& d) {
       // The last node's document, if any, stays: kept by its key once the node is gone.
       const Uuid last = d.internal_to_uuid.back();
       // The lookup happens while the last id is still in the tables, because erasing afterwards
       // would leave the document unreachable by its node.
       const DocumentPtr document = d.get_document(last);
       if (document) d.erase_document(last);
       d.uuid_to_internal.erase(last, d.internal_to_uuid);
       // Shrinks the slot table to 5 while the node count stays 6.
       d.internal_to_uuid.pop_back();
       if (document) d.store_document(last, *document);
     },
     "internal_to_uuid length 5 != node_count 6"},
    {"Documents",
     [](CollectionData& d) {
       // Seven documents keyed outside the id tables always exceed the 6 nodes, however many
       // documents the base had.
       for (int i = 0; i < 7; ++i) {
         const Uuid id = new_uuid();
         d.store_document(id, Document{id, "x", {}});
       }
     },
     ""},
    {"EntryPoint", [](CollectionData& d) { d.hnsw.entry_point = 6; },
     "entry_point 6 >= node_count 6"},
    {"NeighborIdEqualToNodeCount",
     [](CollectionData& d) {
       // Node 4 has level 0 but now gets a list on layer 2. The expected bounds message shows that
       // the bounds check fires before the list-count rule.
       d.hnsw.neighbors.ensure_layer(4, 2);
       d.hnsw.neighbors.append(4, 2, 6);
       // A second bad id, at node 5, is never reported, because nodes are checked in ascending
       // order. An id equal to node_count already counts as out of bounds.
       d.hnsw.neighbors.append(5, 0, 99);
     },
     "neighbor 6 out of bounds (node_count=6) at node 4 layer 2"},
    {"EntryPointMissing", [](CollectionData& d) { d.hnsw.entry_point.reset(); },
     "entry_point missing with node_count 6"},
    {"MaxLevel", [](CollectionData& d) { d.hnsw.max_level = 2; },
     "max_level 2 != level 1 of entry_point 2"},
    {"ListsForTheLevel", [](CollectionData& d) { d.hnsw.layers[4] = 1; },
     "node 4 of level 1 has 1 neighbor layers"},
    {"LevelAboveMaxLevel",
     [](CollectionData& d) {
       d.hnsw.layers[5] = 2;
       d.hnsw.neighbors.ensure_layer(5, 2);
     },
     "level 2 of node 5 > max_level 1"},
    {"Budget", [](CollectionData& d) { d.hnsw.config.m_max0 = 1; },
     "neighbors of node 0 layer 0: 2 > budget 1"},
    {"LinkToALowerNode",
     [](CollectionData& d) { d.hnsw.neighbors.assign(2, 1, std::vector<uint32_t>{3}); },
     "neighbor 3 of level 0 at node 2 layer 1"},
};

// Lets gtest print a case by its name instead of dumping the struct's bytes, which include a
// std::function.
void PrintTo(const RuleCase& c, std::ostream* out) { *out << c.name; }

class ValidationRuleTest : public ::testing::TestWithParam<RuleCase> {};

TEST_P(ValidationRuleTest, FailsWithTheRuleText) {
  CollectionData data = rule_base();
  // Proves the base passes, so the failure can only come from the damage.
  ASSERT_TRUE(validate_snapshot(data));
  GetParam().damage(data);
  std::string expected = GetParam().message;
  // Only the id-map case gets a count-based text. Any other empty message falls through to the
  // documents text below.
  if (expected.empty() && std::string(GetParam().name) == "MoreIdMapEntriesThanSlots") {
    expected = "uuid_to_internal(" + std::to_string(data.uuid_to_internal.size()) +
               ") != internal_to_uuid(6)";
  }
  if (expected.empty()) {
    expected = "documents(" + std::to_string(data.documents.size()) + ") > node_count(6)";
  }
  Status checked = validate_snapshot(data);
  ASSERT_FALSE(checked);
  // validate_snapshot reports the bare rule text.
  EXPECT_EQ(checked.error().message(), expected);
  // Read from a file, the text comes prefixed.
  EXPECT_EQ(parse_failure(checksummed(data)), "snapshot validation failed: " + expected);
}

INSTANTIATE_TEST_SUITE_P(Snapshot, ValidationRuleTest, ::testing::ValuesIn(kRuleCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The three breaks sit in rules 12, 6 and 3. Only the earliest one, vector_min, is reported.
TEST(ValidationTest, RulesAreCheckedInOrder) {
  CollectionData data = rule_base();
  data.hnsw.entry_point = 100;      // rule 12
  data.hnsw.layers.clear();         // rule 6
  data.hnsw.headers.min_count = 0;  // rule 3
  EXPECT_EQ(validate_snapshot(data).error().message(), "vector_min length 0 != node_count 6");
}

TEST(ValidationTest, FewerIdMapEntriesThanSlotsAreAccepted) {
  // A deleted document's id inserted again: its old slot keeps no map entry.
  CollectionData data = rule_base();
  // Zero map entries against 6 slots is accepted; only more entries than slots fails.
  data.uuid_to_internal.clear();
  EXPECT_TRUE(validate_snapshot(data));
}

TEST(ValidationTest, NeighborsAreOnlyCheckedWhenThereIsAnEntryPointOrANode) {
  CollectionData data = empty_collection_c();
  // No entry point and no nodes, so nothing about neighbours is checked.
  EXPECT_TRUE(validate_snapshot(data));
  // No entry point but nodes: the neighbour check still runs.
  data = rule_base();
  data.hnsw.entry_point.reset();
  // The bounds error is reported rather than the missing entry point, so the bounds check runs
  // first.
  data.hnsw.neighbors.append(0, 0, 6);
  EXPECT_EQ(validate_snapshot(data).error().message(),
            "neighbor 6 out of bounds (node_count=6) at node 0 layer 0");
}

TEST(ValidationTest, PqCodesAreUncheckedWithoutACodebook) {
  CollectionData data = rule_base();
  data.hnsw.pq_codebook.reset();
  // With a codebook, 12 codes would be required. Without one, any length passes.
  data.hnsw.pq_codes.resize(3);
  EXPECT_TRUE(validate_snapshot(data));
}

TEST(ValidationTest, HugeStoredProductsNeverMatchATable) {
  CollectionData data = rule_base();
  // 6 × 2^62 wraps to 2^63 rather than 48, so the product still mismatches the 48 stored values.
  // The message prints the dimension, not the wrapped product.
  data.dimension = data.hnsw.dimension = uint64_t{1} << 62;  // 6 * 2^62 wraps to 2^63
  EXPECT_EQ(validate_snapshot(data).error().message(),
            "vector_data length 48 != node_count(6) * dimension(4611686018427387904)");
}

TEST(ValidationTest, AWrongRawVectorsLengthIsRejected) {
  CollectionData data = small_collection(5, {.nodes = 6, .raw_vectors = true});
  const uint64_t d = data.dimension;
  // With store_raw_vectors set, the table must hold 6 × dimension floats.
  data.hnsw.raw_vectors.resize(5);
  auto read = parse_snapshot(checksummed(data), "p", nullptr);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message(),
            "snapshot validation failed: raw_vectors length 5 != node_count(6) * dimension(" +
                std::to_string(d) + ")");
  // Without the flag, any non-empty table is rejected and only an empty one passes.
  data.hnsw.config.store_raw_vectors = false;
  EXPECT_EQ(validate_snapshot(data).error().message(),
            "raw_vectors length 5 without store_raw_vectors");
  data.hnsw.raw_vectors.clear();
  EXPECT_TRUE(validate_snapshot(data));
}

// What validation leaves unchecked must still be harmless once the collection is in use.
TEST(ValidationTest, AnAcceptedInconsistentCollectionStaysUsable) {
  // Seed 9 with raw vectors, but unlike rule_base it keeps the random graph.
  CollectionData data = small_collection(9, {.nodes = 6, .raw_vectors = true});
  // No upper links, so that a budget of 0 above layer 0 holds.
  for (uint32_t node = 0; node < 6; ++node) {
    for (size_t layer = 1; layer <= data.hnsw.layers[node]; ++layer) {
      data.hnsw.neighbors.assign(node, layer, std::vector<uint32_t>{});
    }
  }
  // A budget of 0 holds above layer 0 only because the upper lists were emptied above.
  data.hnsw.config.m = 0;
  data.hnsw.config.ef_search = ~uint64_t{0};
  // Validation accepts a posting that points at document 1000000, far past any node, as well as
  // BM25 lengths that are missing.
  data.bm25.postings["term"].push_back({1000000, 3});
  data.bm25.doc_lengths.clear();
  // Dropping one document first keeps the count at most 6 once the stray is added, so the
  // documents rule still holds.
  if (data.documents.size() == 6) data.erase_document((*data.all_documents().begin()).key);
  const Uuid stray = new_uuid();
  // The stray's key has no node, and its own id differs from its key.
  data.store_document(stray, Document{new_uuid(), "alpha", {}});
  data.uuid_to_internal.clear();
  auto read = parse_snapshot(checksummed(data), "p", nullptr);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  // The load must succeed and the collection must then stay usable: memory estimate, lookup,
  // delete and insert.
  Collection collection(std::move(*read));
  EXPECT_GT(collection.estimate_memory(), 0u);
  EXPECT_NE(collection.get_document(stray), nullptr);
  EXPECT_TRUE(collection.delete_document(stray));
  const std::vector<float> embedding(8, 0.5f);
  // The 8-element embedding matches the default dimension of the random collections.
  EXPECT_TRUE(collection.insert_document(
      std::make_shared<const Document>(Document{new_uuid(), "alpha beta", {}}), embedding));
  // One document deleted and one inserted, so the count equals the stored count.
  EXPECT_EQ(document_count(collection), data.documents.size());
}

// --- Writing and reading files

class SnapshotFileTest : public ::testing::TestWithParam<bool> {
 protected:
  // True selects the encrypted form. A fresh KeyPtr is created on each call, and passing .get() in
  // the same call keeps the temporary alive long enough.
  KeyPtr key() const { return GetParam() ? test_key() : nullptr; }
  TempDir dir_;
};

TEST_P(SnapshotFileTest, WriteThenReadGivesTheSameContent) {
  std::mt19937_64 rng(77);
  // An empty collection, one with raw vectors and one with a PQ codebook.
  for (RandomOptions options :
       {RandomOptions{.nodes = 0}, RandomOptions{.nodes = 40, .raw_vectors = true},
        RandomOptions{.nodes = 25, .dimension = 16, .pq_subspaces = 8}}) {
    CollectionData data = random_collection(rng, options);
    // The collection takes the copy, so data stays intact as the expected content.
    CollectionData copy = data;
    auto collection = std::make_shared<Collection>(std::move(copy));
    ASSERT_TRUE(write_snapshot(collection, dir_.path(), key().get()));
    // The file is named after the collection inside the given directory.
    auto read = read_snapshot(dir_.path() / (data.name + ".kestrine"), key().get());
    ASSERT_TRUE(read.has_value()) << read.error().message();
    (*read)->read([&](const CollectionData& back) { expect_same_content(data, back); });
  }
}

TEST_P(SnapshotFileTest, SavingTwiceWithoutChangesGivesTheSameContent) {
  CollectionData data = small_collection();
  auto collection = std::make_shared<Collection>(CollectionData(data));
  const auto path = dir_.path() / "small.kestrine";
  ASSERT_TRUE(write_snapshot(collection, dir_.path(), key().get()));
  // Decoded data rather than a Collection, so it can be compared directly with the second save.
  auto first = read_snapshot_data(path, key().get());
  ASSERT_TRUE(write_snapshot(collection, dir_.path(), key().get()));
  auto second = read_snapshot_data(path, key().get());
  ASSERT_TRUE(first && second);
  expect_same_content(*first, *second);
}

TEST_P(SnapshotFileTest, CreatesMissingParentsAndLeavesNoTemporaryFile) {
  auto collection = std::make_shared<Collection>(small_collection());
  const auto nested = dir_.path() / "a" / "b" / "c";
  ASSERT_TRUE(write_snapshot(collection, nested, key().get()));
  std::vector<std::string> names;
  // Lists the directory to show that no ".tmp" sibling is left behind.
  for (const auto& entry : std::filesystem::directory_iterator(nested)) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"small.kestrine"});
}

TEST_P(SnapshotFileTest, AnInterruptedSaveLeavesThePreviousSnapshotReadable) {
  auto collection = std::make_shared<Collection>(small_collection());
  ASSERT_TRUE(write_snapshot(collection, dir_.path(), key().get()));
  // What a crash between writing and renaming leaves behind.
  write_bytes(dir_.path() / "small.kestrine.tmp", to_bytes("half a snapsh"));
  EXPECT_TRUE(read_snapshot(dir_.path() / "small.kestrine", key().get()).has_value());
  // And the next save goes through it.
  ASSERT_TRUE(write_snapshot(collection, dir_.path(), key().get()));
  // The next save replaces the stale temporary and leaves none behind.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "small.kestrine.tmp"));
}

TEST_P(SnapshotFileTest, ConcurrentSavesOfOneCollectionNeverMixTheirBytes) {
  // 200 nodes make each save large enough that concurrent writes overlap in time.
  auto collection = std::make_shared<Collection>(small_collection(4, {.nodes = 200}));
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      // ASSERT_TRUE inside the lambda only returns from that thread's lambda.
      for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(write_snapshot(collection, dir_.path(), key().get()));
    });
  }
  // Every thread must finish before the final file is read.
  for (auto& thread : threads) thread.join();
  auto read = read_snapshot(dir_.path() / "small.kestrine", key().get());
  EXPECT_TRUE(read.has_value()) << read.error().message();
}

INSTANTIATE_TEST_SUITE_P(Snapshot, SnapshotFileTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Encrypted" : "Checksummed"; });

TEST(SnapshotWriteTest, AFailedWriteLeavesThePreviousSnapshotUntouched) {
  TempDir dir;
  auto collection = std::make_shared<Collection>(small_collection());
  ASSERT_TRUE(write_snapshot(collection, dir.path(), nullptr));
  // Keeps the old bytes so they can be compared after the failed save.
  auto before = read_file(dir.path() / "small.kestrine");
  // A directory in the way of the temporary file makes the write fail.
  std::filesystem::create_directory(dir.path() / "small.kestrine.tmp");
  Status written = write_snapshot(collection, dir.path(), nullptr);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), ErrorKind::kIo);
  // The operating system's text and errno come through unchanged.
  EXPECT_EQ(written.error().message(), "Is a directory (os error 21)");
  EXPECT_EQ(*read_file(dir.path() / "small.kestrine"), *before);
}

TEST(SnapshotWriteTest, ADirectoryPathThroughAFileFails) {
  TempDir dir;
  write_bytes(dir.path() / "file", to_bytes("x"));
  auto collection = std::make_shared<Collection>(small_collection());
  // A regular file as an intermediate component gives ENOTDIR.
  Status written = write_snapshot(collection, dir.path() / "file" / "sub", nullptr);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "Not a directory (os error 20)");
  // A regular file standing where the directory should be gives EEXIST.
  written = write_snapshot(collection, dir.path() / "file", nullptr);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "File exists (os error 17)");
}

TEST(SnapshotWriteTest, ANameThatIsNoFileNameIsRefused) {
  TempDir dir;
  // Empty, a parent escape, and an embedded NUL; the third string keeps its NUL only because its
  // length is given explicitly.
  for (std::string name : {std::string(""), std::string("../escape"), std::string("a\0b", 3)}) {
    CollectionData data = empty_collection_c();
    data.name = name;
    auto collection = std::make_shared<Collection>(std::move(data));
    Status written = write_snapshot(collection, dir.path(), nullptr);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind(), ErrorKind::kInvalidValue);
    EXPECT_EQ(written.error().message(), "invalid collection name: '" + name + "'");
  }
  // Each refusal happens before anything is created in the directory.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(SnapshotReadTest, AMissingFileIsTheOperatingSystemError) {
  TempDir dir;
  auto read = read_snapshot(dir.path() / "none.kestrine", nullptr);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), ErrorKind::kIo);
  EXPECT_EQ(read.error().message(), "No such file or directory (os error 2)");
}

TEST(SnapshotReadTest, MessagesQuoteThePathAsPassed) {
  TempDir dir;
  // "//./" is kept as written, to show that messages print the path unnormalised.
  const std::string path = dir.path().string() + "//./c.kestrine";
  // Only the magic is needed to trigger the encryption message.
  write_bytes(path, to_bytes("KCE1"));
  auto read = read_snapshot(path, nullptr);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(),
            "snapshot " + path + " is encrypted but no encryption key was provided");
}

}  // namespace
}  // namespace kestrine
