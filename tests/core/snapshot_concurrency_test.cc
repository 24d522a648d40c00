// Decoding a snapshot while another thread is still writing its bytes: the decoder never reads
// a byte before it has arrived, gives exactly what decoding the whole buffer gives, and reports
// bytes that never arrive as a truncation. An encrypted snapshot large enough to be decrypted
// on a second thread loads the same content as its checksummed form, and any altered byte is
// still a decryption failure.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "core/storage/arriving_bytes.h"
#include "core/storage/crypto.h"
#include "core/storage/records.h"
#include "core/storage/snapshot.h"
#include "tests/core/random_collection.h"
#include "tests/core/storage_test_support.h"

namespace kestrine {
namespace {

using testing::expect_same_content;
using testing::random_collection;
using testing::RandomOptions;

TEST(ArrivingDecodeTest, DecodingWhileTheBytesArriveGivesTheWholeBuffersResult) {
  std::mt19937_64 rng(2026);
  for (int round = 0; round < 12; ++round) {
    const CollectionData data =
        random_collection(rng, {.nodes = 60, .dimension = 24, .raw_vectors = round % 2 == 0});
    const std::vector<uint8_t> encoded = encode_collection(data);
    // Every third round the writer stops early, as a failed decryption does.
    const size_t cut = round % 3 == 2
                           ? std::uniform_int_distribution<size_t>(0, encoded.size() - 1)(rng)
                           : encoded.size();
    const uint64_t seed = rng();

    std::vector<uint8_t> buffer(encoded.size());
    ArrivingBytes arriving;
    std::thread writer([&] {
      std::mt19937_64 pieces(seed);
      for (size_t done = 0; done < cut;) {
        // Pieces from one byte (values and counts split across them) to several values.
        const size_t n = std::min(cut - done, 1 + pieces() % 4096);
        std::memcpy(buffer.data() + done, encoded.data() + done, n);
        done += n;
        arriving.arrived(done);
        if (pieces() % 8 == 0) std::this_thread::yield();
      }
      arriving.close();
    });
    auto decoded = decode_collection(buffer, arriving);
    writer.join();

    if (cut < encoded.size()) {
      ASSERT_FALSE(decoded.has_value()) << "cut at " << cut;
      EXPECT_EQ(decoded.error().message(), "io error: unexpected end of file");
    } else {
      ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
      expect_same_content(data, *decoded);
    }
  }
}

// A valid collection whose codes take 10 MiB, enough for the cipher to run on its own thread.
CollectionData large_collection() {
  std::mt19937_64 rng(11);
  CollectionData data = random_collection(rng, {.nodes = 640, .dimension = 8});
  constexpr uint64_t kDimension = 16384;
  data.dimension = data.hnsw.dimension = kDimension;
  data.hnsw.vector_data.resize(data.hnsw.node_count * kDimension);
  uint32_t x = 1;
  for (uint8_t& code : data.hnsw.vector_data) {
    x = x * 1664525u + 1013904223u;
    code = static_cast<uint8_t>(x >> 24);
  }
  return data;
}

TEST(OverlappedSnapshotReadTest, EncryptedLoadsTheSameAndEveryAlteredByteFailsToUnseal) {
  const CollectionData data = large_collection();
  const KeyPtr key = *parse_key(std::string(64, 'a'));
  std::vector<uint8_t> file = *encode_snapshot(data, key.get());
  ASSERT_GE(file.size(), 8 * kArrivingPiece + 32);

  auto read = parse_snapshot(file, "c.kestrine", key.get());
  ASSERT_TRUE(read.has_value()) << read.error().message();
  expect_same_content(data, *read);

  // The first piece, a piece boundary, the middle, the last ciphertext byte and the tag.
  const size_t text_end = file.size() - kTagSize;
  for (size_t offset :
       {size_t{40}, 4 + kNonceSize + kArrivingPiece, file.size() / 2, text_end - 1, text_end}) {
    std::vector<uint8_t> altered = file;
    altered[offset] ^= 0x01;
    auto failed = parse_snapshot(altered, "c.kestrine", key.get());
    ASSERT_FALSE(failed.has_value()) << "offset " << offset;
    EXPECT_EQ(failed.error().message(), "decryption failed: wrong key or corrupted data")
        << "offset " << offset;
  }
  const KeyPtr other = *parse_key(std::string(64, 'b'));
  auto wrong_key = parse_snapshot(file, "c.kestrine", other.get());
  ASSERT_FALSE(wrong_key.has_value());
  EXPECT_EQ(wrong_key.error().message(), "decryption failed: wrong key or corrupted data");
}

}  // namespace
}  // namespace kestrine
