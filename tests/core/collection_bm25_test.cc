// The keyword index as the collection maintains it through inserts and deletes.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "core/bm25/inverted_index.h"
#include "core/collection/collection.h"

namespace kestrine {
namespace {

// Wraps a document with empty metadata in a shared pointer to const, the form insert_document
// takes in these tests.
DocumentPtr make_doc(const Uuid& id, std::string text) {
  return std::make_shared<const Document>(Document{id, std::move(text), {}});
}

// A one-element embedding for every insert, matching the dimension 1 the collections are created
// with, so that only the keyword index differs between operations.
const float kVector[1] = {0.5f};

// Reduces a posting list to (id, tf) pairs in a set, so two lists compare equal whatever their
// order; a set would hide a duplicate posting, which is why the sizes are also compared further
// down.
std::set<std::pair<uint32_t, uint32_t>> as_set(const std::vector<Posting>& list) {
  std::set<std::pair<uint32_t, uint32_t>> set;
  for (const Posting& p : list) set.emplace(p.id, p.tf);
  return set;
}

// After any sequence of inserts and deletes the index equals one built from the live documents
// alone, under their internal ids.
TEST(CollectionBm25Test, RandomInsertsAndDeletesLeaveTheIndexOfTheLiveDocuments) {
  const std::vector<std::string> words = {"red",  "green", "blue", "the",   "and", "è",
                                          "Blue", "x",     "42",   "ΣΟΦΟΣ", "sky", "sea"};
  // A fixed seed makes a failing round replay the same sequence of inserts and deletes.
  std::mt19937_64 rng(99);
  for (int round = 0; round < 20; ++round) {
    Collection collection("c", 1, HnswConfig{});
    std::vector<Uuid> live;
    std::vector<Uuid> deleted;
    for (int op = 0; op < 300; ++op) {
      // Dice 0 to 2 delete a random live document when there is one; every other value inserts,
      // and 9 also tries to bring back a deleted id.
      const uint64_t dice = rng() % 10;
      if (dice < 3 && !live.empty()) {
        const size_t at = rng() % live.size();
        ASSERT_TRUE(collection.delete_document(live[at]));
        deleted.push_back(live[at]);
        live.erase(live.begin() + static_cast<ptrdiff_t>(at));
      } else {
        // Texts of 0 to 7 words, some with no token at all ("the x and").
        std::string text;
        for (size_t w = rng() % 8; w > 0; --w) text += words[rng() % words.size()] + " ";
        // Now and then the id of a deleted document comes back under a new internal id.
        Uuid id = new_uuid();
        // Deleted ids come back last-deleted first, and popping one means it cannot be reinserted
        // a second time while it is live, which would make insert_document fail.
        if (dice == 9 && !deleted.empty()) {
          id = deleted.back();
          deleted.pop_back();
        }
        ASSERT_TRUE(collection.insert_document(make_doc(id, text), kVector));
        live.push_back(id);
      }
    }

    collection.read([&](const CollectionData& data) {
      InvertedIndex fresh;
      std::set<uint32_t> live_ids;
      // The fresh index sees only the live documents, each under the internal id the collection
      // gave it, so a reused id must appear only under its new internal id.
      for (const DocumentView doc : data.all_documents()) {
        const uint32_t internal = data.uuid_to_internal.at(doc.key, data.internal_to_uuid);
        live_ids.insert(internal);
        add_document(fresh, internal, doc.text);
      }
      const InvertedIndex& index = data.bm25;
      EXPECT_EQ(index.doc_count, fresh.doc_count);
      EXPECT_EQ(index.total_length, fresh.total_length);
      // The collection's doc_lengths can be longer than the fresh one's, because it keeps a slot
      // for each internal id ever used; every slot that is not live, or lies past the fresh
      // vector, must hold 0.
      for (uint32_t id = 0; id < index.doc_lengths.size(); ++id) {
        const uint32_t expected =
            live_ids.contains(id) && id < fresh.doc_lengths.size() ? fresh.doc_lengths[id] : 0;
        EXPECT_EQ(index.doc_lengths[id], expected) << "id " << id;
      }
      // Equal map sizes plus every fresh term being found means the collection keeps no term that
      // only deleted documents had.
      ASSERT_EQ(index.postings.size(), fresh.postings.size());
      for (const auto& [term, list] : fresh.postings) {
        auto found = index.postings.find(term);
        ASSERT_NE(found, index.postings.end()) << term;
        EXPECT_EQ(as_set(found->second), as_set(list)) << term;
        EXPECT_EQ(found->second.size(), list.size()) << term;
      }
      // Scores depend on doc_count, total_length and every document length, so the full top-5
      // results must match, not just the sets of ids.
      for (const char* query : {"red", "blue sky", "è sea sea", "σοφος 42 green"}) {
        EXPECT_EQ(keyword_search(index, query, 5), keyword_search(fresh, query, 5)) << query;
      }
    });
  }
}

TEST(CollectionBm25Test, DeletingALiveDocumentWithoutTokensLowersTheCount) {
  Collection collection("c", 1, HnswConfig{});
  const Uuid empty = new_uuid();
  const Uuid full = new_uuid();
  // This text yields no token, yet the document still counts in doc_count while it is live.
  ASSERT_TRUE(collection.insert_document(make_doc(empty, "the of ?!"), kVector));
  ASSERT_TRUE(collection.insert_document(make_doc(full, "apple banana"), kVector));
  ASSERT_TRUE(collection.delete_document(empty));
  // The second delete finds nothing and must not lower the count again.
  EXPECT_FALSE(collection.delete_document(empty));
  collection.read([](const CollectionData& data) {
    // One live document, and total_length 2 from the two tokens of "apple banana".
    EXPECT_EQ(data.bm25.doc_count, 1u);
    EXPECT_EQ(data.bm25.total_length, 2u);
    // N is back to 1: the one-document score.
    const auto hits = keyword_search(data.bm25, "apple", 10);
    ASSERT_EQ(hits.size(), 1u);
    // Internal id 1 is the second insert; the score is compared exactly, so a stale count from the
    // deleted empty document would change it.
    EXPECT_EQ(hits[0], (ScoredId{1, 0x1.269624p-2f}));
  });
}

}  // namespace
}  // namespace kestrine
