/*
 * Hands out zero-filled blocks from calloc, unless a predicate set by tests refuses the size asked
 * for.
 */
#include "service/memory.h"

#include <cstdlib>

namespace {
std::function<bool(size_t)>& FailurePredicate() {
  static std::function<bool(size_t)> fails;
  return fails;
}
}  // namespace

uint8_t* MeterAlloc(size_t size) {
  if (FailurePredicate() && FailurePredicate()(size)) return nullptr;
  // Size 0 asks for one byte, so that a zero size does not come back as null.
  return static_cast<uint8_t*>(std::calloc(1, size == 0 ? 1 : size));
}

void MeterFree(void* block) { std::free(block); }

void SetAllocationFailure(std::function<bool(size_t)> fails) { FailurePredicate() = std::move(fails); }
