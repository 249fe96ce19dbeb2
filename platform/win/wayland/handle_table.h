// Compositor window ids (integers, UUIDs, 64-bit ids: all kept as text) and the 32-bit
// handles the programs see. Handles count up and are not handed out again until the count
// wraps, so a handle the agent still holds never names another window.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "platform/win/win32.h"

namespace win::wayland {

class HandleTable {
 public:
  // Handles are kAdapterHandleBit | n, n counting from `first` up to `last`, then from 1 again.
  explicit HandleTable(uint32_t first = 1, uint32_t last = 0x7FFFFFFFu) : m_next(first), m_last(last) {}
  HWND HandleFor(const std::string& id);  // the window's handle, made on first sight; 0 when all are taken
  HWND Find(const std::string& id) const;  // 0 when unknown
  bool IdOf(HWND hwnd, std::string& id) const;
  void Forget(HWND hwnd);
  size_t Size() const;

 private:
  mutable std::mutex m_mutex;
  std::map<std::string, HWND> m_byId;
  std::map<HWND, std::string> m_byHandle;
  uint32_t m_next;
  uint32_t m_last;
};

}  // namespace win::wayland
