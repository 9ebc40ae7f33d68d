#pragma once

#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace cmyg2psd {

// Objects a run's threads share, each taken for a band's time and given
// back: their state is made once a run, not once a band, and the pool owns
// every one, so none is lost when a run ends midway.
template <typename T>
struct TPool {
  std::mutex lock;
  std::vector<std::unique_ptr<T>> all;
  std::vector<T*> idle;

  // One not in use, else a new one; null without the memory.
  T* take() {
    const std::lock_guard<std::mutex> held(lock);
    if (!idle.empty()) {
      T* t = idle.back();
      idle.pop_back();
      return t;
    }
    try {
      all.reserve(all.size() + 1);
      // Room for every one idle at once, so that give_back cannot fail.
      idle.reserve(all.size() + 1);
      all.push_back(std::make_unique<T>());
      return all.back().get();
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }

  void give_back(T* t) {
    const std::lock_guard<std::mutex> held(lock);
    idle.push_back(t);
  }
};

}  // namespace cmyg2psd
