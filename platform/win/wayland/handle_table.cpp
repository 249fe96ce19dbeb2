// The one table of adapter window handles of a process, shared by the hook and the Win32 layer.
#include "platform/win/wayland/handle_table.h"

#include "platform/win/wayland/desktop_adapter.h"

namespace win::wayland {

HWND HandleTable::HandleFor(const std::string& id) {
  std::lock_guard lock(m_mutex);
  if (auto it = m_byId.find(id); it != m_byId.end()) return it->second;
  if (m_byHandle.size() >= m_last) return 0;
  HWND handle;
  do {
    handle = kAdapterHandleBit | m_next;
    m_next = m_next >= m_last ? 1 : m_next + 1;
  } while (m_byHandle.count(handle));  // after a wrap, skip the windows still alive
  m_byId[id] = handle;
  m_byHandle[handle] = id;
  return handle;
}

HWND HandleTable::Find(const std::string& id) const {
  std::lock_guard lock(m_mutex);
  auto it = m_byId.find(id);
  return it == m_byId.end() ? 0 : it->second;
}

bool HandleTable::IdOf(HWND hwnd, std::string& id) const {
  std::lock_guard lock(m_mutex);
  auto it = m_byHandle.find(hwnd);
  if (it == m_byHandle.end()) return false;
  id = it->second;
  return true;
}

void HandleTable::Forget(HWND hwnd) {
  std::lock_guard lock(m_mutex);
  auto it = m_byHandle.find(hwnd);
  if (it == m_byHandle.end()) return;
  m_byId.erase(it->second);
  m_byHandle.erase(it);
}

size_t HandleTable::Size() const {
  std::lock_guard lock(m_mutex);
  return m_byHandle.size();
}

}  // namespace win::wayland
