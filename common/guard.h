#pragma once

#include <new>
#include <stdexcept>
#include <system_error>

#include "common/frame_pars.h"

namespace cmyg2psd {

// Runs one of the library's entry points so that no exception leaves it: a
// shortage met inside a container, a string or a thread start is the same
// no_memory as any other.
template <typename F>
TResult without_exceptions(F&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return TResult::no_memory;
  } catch (const std::length_error&) {
    return TResult::no_memory;
  } catch (const std::system_error&) {
    return TResult::no_memory;
  } catch (...) {
    return TResult::bad_argument;
  }
}

}  // namespace cmyg2psd
