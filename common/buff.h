#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <type_traits>

// Owns one heap array of trivial elements, or none.
template <typename T>
struct TBuff {
  static_assert(std::is_trivially_copyable<T>::value && std::is_trivially_default_constructible<T>::value,
                "TBuff holds plain data only");

  T* data = nullptr;

  TBuff() = default;
  TBuff(const TBuff&) = delete;
  TBuff& operator=(const TBuff&) = delete;
  TBuff(TBuff&& other) noexcept : data(other.data) { other.data = nullptr; }
  TBuff& operator=(TBuff&& other) noexcept {
    if (this != &other) {
      release();
      data = other.data;
      other.data = nullptr;
    }
    return *this;
  }
  ~TBuff() { release(); }

  // Allocates count elements, zero-filled when asked. A count of 0 is a
  // valid empty array, not a failure, so at least one byte is requested.
  bool allocate(uint64_t count, bool zeroed) {
    release();
    if (count > SIZE_MAX / sizeof(T)) return false;
    const size_t bytes = count == 0 ? 1 : static_cast<size_t>(count) * sizeof(T);
    data = static_cast<T*>(zeroed ? std::calloc(1, bytes) : std::malloc(bytes));
    return data != nullptr;
  }

  void release() {
    std::free(data);
    data = nullptr;
  }
};
