// A buffer that one thread fills front to back while another reads the part already written.
//
// The writer announces how many leading bytes are final with arrived(n) (n never shrinks) and
// calls close() when nothing more will come: after the last byte, or early after a failure. A
// reader asks wait_for(end) and is told how many bytes have arrived: at least `end`, or fewer
// only once the writer has closed. Announcing is a release and waiting an acquire, so the bytes
// below the returned count are safe to read from the reading thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace kestrine {

class ArrivingBytes {
 public:
  void arrived(size_t count) { publish(count); }
  void close() { publish(static_cast<uint64_t>(state_.load(std::memory_order_relaxed)) | kClosed); }

  // Blocks until `end` bytes have arrived or the writer closed; returns the bytes arrived.
  size_t wait_for(size_t end) const {
    uint64_t state = state_.load(std::memory_order_acquire);
    while ((state & ~kClosed) < end && (state & kClosed) == 0) {
      state_.wait(state, std::memory_order_acquire);
      state = state_.load(std::memory_order_acquire);
    }
    return static_cast<size_t>(state & ~kClosed);
  }

 private:
  static constexpr uint64_t kClosed = uint64_t{1} << 63;

  void publish(uint64_t state) {
    state_.store(state, std::memory_order_release);
    state_.notify_all();
  }

  // The bytes arrived, with the top bit set once closed. Only the writer stores it.
  std::atomic<uint64_t> state_{0};
};

}  // namespace kestrine
