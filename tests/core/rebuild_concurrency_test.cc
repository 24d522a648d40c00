// Rebuilds while other threads insert, delete, replace and search: no acknowledged insert may be
// lost, no deleted document may come back (in get, in a search started after the delete, or in
// the rebuilt tables), and the collection keeps its invariants throughout.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "collection_invariants.h"
#include "core/collection/search.h"
#include "core/hnsw/hnsw_index.h"
#include "hnsw_test_util.h"

namespace kestrine {
namespace {

constexpr size_t kDim = 16;
constexpr size_t kInitial = 400;
constexpr size_t kInsertPool = 3000;  // more than the inserter gets through
constexpr size_t kReplaced = 60;      // initial documents 1, 4, 7, ... are replaced once
constexpr int kRebuilds = 4;

// Every document any thread will store, made up front: a serial number (its token "s<n>"
// in the text), the object and its embedding. Results map back to serials through the text.
// The token that names serial `s` in its document's text.
std::string token(size_t s) {
  std::string out = "s";
  out += std::to_string(s);
  return out;
}

struct Pool {
  std::vector<DocumentPtr> documents;
  std::vector<std::vector<float>> embeddings;
  std::unordered_map<std::string, size_t> serial;  // by text

  size_t add(const Uuid& id, size_t seed) {
    const size_t s = documents.size();
    documents.push_back(std::make_shared<const Document>(Document{id, "text " + token(s), {}}));
    const std::vector<float> v = testing::random_vectors(1, kDim, static_cast<uint32_t>(seed));
    embeddings.push_back(v);
    serial[documents.back()->text] = s;
    return s;
  }
};

struct Config {
  const char* name;
  DistanceMetric metric;
  bool raw;
  uint64_t pq_subspaces;
};

class RebuildConcurrencyTest : public ::testing::TestWithParam<Config> {};

TEST_P(RebuildConcurrencyTest, WritersAndReadersRunThroughRebuilds) {
  const Config& param = GetParam();
  HnswConfig config = testing::config_for(param.metric, param.raw, 8);
  config.ef_construction = 48;
  config.ef_search = 32;
  config.pq_subspaces = param.pq_subspaces;
  Collection collection("c", kDim, config);

  Pool pool;
  for (size_t i = 0; i < kInitial; ++i) pool.add(new_uuid(), 1000 + i);
  const size_t first_insert = pool.documents.size();
  for (size_t i = 0; i < kInsertPool; ++i) pool.add(new_uuid(), 5000 + i);
  const size_t first_replacement = pool.documents.size();
  for (size_t r = 0; r < kReplaced; ++r) pool.add(pool.documents[1 + 3 * r]->id, 9000 + r);
  for (size_t s = 0; s < kInitial; ++s) {
    ASSERT_TRUE(collection.insert_document(pool.documents[s], pool.embeddings[s]));
  }

  // Epoch of each serial's completed delete (0: never deleted). A search that starts at epoch
  // e must not return a serial whose delete completed at an epoch <= e.
  std::atomic<uint64_t> epoch{0};
  std::vector<std::atomic<uint64_t>> died(pool.documents.size());
  const auto record_death = [&](size_t s) { died[s].store(epoch.fetch_add(1) + 1); };

  std::atomic<bool> stop{false};
  std::atomic<size_t> inserted{0};  // serials first_insert .. first_insert + inserted - 1
  std::atomic<size_t> violations{0};
  const auto pause = [] { std::this_thread::sleep_for(std::chrono::microseconds(50)); };

  std::vector<std::thread> threads;
  // Inserter: acknowledged inserts, each checked right away.
  threads.emplace_back([&] {
    for (size_t i = 0; i < kInsertPool && !stop.load(); ++i) {
      const size_t s = first_insert + i;
      if (!collection.insert_document(pool.documents[s], pool.embeddings[s])) ++violations;
      if (collection.get_document(pool.documents[s]->id) == nullptr) ++violations;
      inserted.store(i + 1);
      pause();
    }
  });
  // Deleter: every third initial document (0, 3, 6, ...), and every fourth inserted one.
  threads.emplace_back([&] {
    size_t next_initial = 0, next_inserted = 0;
    while (!stop.load()) {
      if (next_initial < kInitial) {
        if (!collection.delete_document(pool.documents[next_initial]->id)) ++violations;
        record_death(next_initial);
        next_initial += 3;
      }
      if (next_inserted < inserted.load()) {
        const size_t s = first_insert + next_inserted;
        if (!collection.delete_document(pool.documents[s]->id)) ++violations;
        record_death(s);
        next_inserted += 4;
      }
      pause();
    }
  });
  // Replacer: initial documents 1, 4, 7, ... deleted and inserted again under the same id with
  // another text and vector.
  threads.emplace_back([&] {
    for (size_t r = 0; r < kReplaced && !stop.load(); ++r) {
      const size_t old_serial = 1 + 3 * r, s = first_replacement + r;
      if (!collection.delete_document(pool.documents[old_serial]->id)) ++violations;
      record_death(old_serial);
      if (!collection.insert_document(pool.documents[s], pool.embeddings[s])) ++violations;
      pause();
    }
  });
  // Searcher: vector and keyword searches never return what was deleted before they started.
  threads.emplace_back([&] {
    std::mt19937 rng(3);
    while (!stop.load()) {
      const uint64_t start = epoch.load();
      const size_t s = rng() % pool.documents.size();
      SearchRequest request;
      if (rng() % 2 == 0) {
        request.query_embedding = pool.embeddings[s];
      } else {
        request.query_text = token(s);
      }
      for (const ScoredDocument& hit : search_collection(collection, request)) {
        const uint64_t death = died[pool.serial.at(hit.document->text)].load();
        if (death != 0 && death <= start) ++violations;
      }
    }
  });

  for (int r = 0; r < kRebuilds; ++r) {
    auto count = collection.rebuild();
    ASSERT_TRUE(count.has_value());
    collection.read([](const CollectionData& d) { testing::expect_consistent(d); });
  }
  stop.store(true);
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(violations.load(), 0u);

  // The expected end state, serial by serial.
  std::vector<bool> live(pool.documents.size(), false);
  for (size_t s = 0; s < kInitial; ++s) live[s] = died[s].load() == 0;
  for (size_t i = 0; i < inserted.load(); ++i) live[first_insert + i] = died[first_insert + i] == 0;
  for (size_t r = 0; r < kReplaced; ++r) live[first_replacement + r] = died[1 + 3 * r] != 0;
  const auto expect_end_state = [&](const CollectionData& d) {
    ASSERT_NO_FATAL_FAILURE(testing::expect_consistent(d));
    size_t live_count = 0;
    for (size_t s = 0; s < pool.documents.size(); ++s) {
      const DocumentPtr& doc = pool.documents[s];
      const auto found = d.find_document(doc->id);
      if (!live[s]) {
        // Gone, or its id now holds the replacement (whose text names another serial).
        EXPECT_TRUE(!found || found->text != doc->text) << "serial " << s;
        continue;
      }
      ++live_count;
      ASSERT_TRUE(found) << "acknowledged serial " << s << " lost";
      EXPECT_EQ(found->text, doc->text);
      // Its node holds its own vector, not that of a document it replaced: exactly with raw
      // vectors, else within a few 8-bit steps (about 0.008 here) of drift over the rebuilds.
      const std::vector<float> stored =
          stored_vector(d.hnsw, d.uuid_to_internal.at(doc->id, d.internal_to_uuid));
      for (size_t k = 0; k < kDim; ++k) {
        ASSERT_NEAR(stored[k], pool.embeddings[s][k], param.raw ? 0.0f : 0.05f) << "serial " << s;
      }
    }
    EXPECT_EQ(d.documents.size(), live_count);
  };
  collection.read(expect_end_state);
  for (size_t s = 0; s < pool.documents.size(); ++s) {
    SearchRequest request;
    request.query_text = token(s);
    const auto hits = search_collection(collection, request);
    ASSERT_EQ(hits.size(), live[s] ? 1u : 0u) << "serial " << s;
  }

  ASSERT_TRUE(collection.rebuild().has_value());
  collection.read([&](const CollectionData& d) {
    testing::expect_compact(d);
    expect_end_state(d);
    EXPECT_EQ(d.hnsw.pq_codebook.has_value(), param.pq_subspaces != 0);
  });
}

INSTANTIATE_TEST_SUITE_P(
    Modes, RebuildConcurrencyTest,
    ::testing::Values(Config{"cosine_compact", DistanceMetric::kCosine, false, 0},
                      Config{"euclidean_raw_pq", DistanceMetric::kEuclidean, true, 4}),
    [](const ::testing::TestParamInfo<Config>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrine
