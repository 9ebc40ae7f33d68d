#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <type_traits>

namespace cmyg2psd {

// Owns one heap array of trivial elements, or none.
template <typename T>
struct TBuff {
  static_assert(std::is_trivially_copyable<T>::value && std::is_trivially_default_constructible<T>::value,
                "TBuff holds plain data only");

  T* data = nullptr;
  size_t count = 0;  // elements allocated

  TBuff() = default;
  TBuff(const TBuff&) = delete;
  TBuff& operator=(const TBuff&) = delete;
  TBuff(TBuff&& other) noexcept : data(other.data), count(other.count) {
    other.data = nullptr;
    other.count = 0;
  }
  TBuff& operator=(TBuff&& other) noexcept {
    if (this != &other) {
      release();
      data = other.data;
      count = other.count;
      other.data = nullptr;
      other.count = 0;
    }
    return *this;
  }
  ~TBuff() { release(); }

  // Allocates count elements, zero-filled when asked. A count of 0 is a
  // valid empty array, not a failure, so at least one byte is requested.
  bool allocate(uint64_t elements, bool zeroed) {
    release();
    if (elements > SIZE_MAX / sizeof(T)) return false;
    const size_t bytes = elements == 0 ? 1 : static_cast<size_t>(elements) * sizeof(T);
    data = static_cast<T*>(zeroed ? std::calloc(1, bytes) : std::malloc(bytes));
    if (data) count = static_cast<size_t>(elements);
    return data != nullptr;
  }

  void release() {
    std::free(data);
    data = nullptr;
    count = 0;
  }
};

}  // namespace cmyg2psd
