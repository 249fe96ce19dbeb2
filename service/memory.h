// Every buffer of a remote call or datagram comes from here, so tests can make allocation fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

uint8_t* MeterAlloc(size_t size);
void MeterFree(void* block);

// Tests: the predicate sees each size asked for and says whether that allocation fails.
void SetAllocationFailure(std::function<bool(size_t)> fails);
