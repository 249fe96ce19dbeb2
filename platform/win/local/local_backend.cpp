// The in-process desktop (tests and headless runs).
#include "platform/win/local/local_backend.h"

#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "platform/win/session_end.h"

namespace win {
namespace {

// Registered messages keep their numbers for the whole process, across backend changes, as
// they would for a whole desktop session.
struct MessageRegistry {
  std::mutex mutex;
  std::map<std::string, UINT> numbers;  // by lower-cased name: names compare without case
  UINT next = 0xC000;
};

MessageRegistry& Registry() {
  static MessageRegistry registry;
  return registry;
}

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

int FirstButton(UINT type) {
  switch (type & MB_TYPEMASK) {
    case MB_YESNO:
    case MB_YESNOCANCEL:
      return IDYES;
    default:
      return IDOK;
  }
}

}  // namespace

LocalBackend::LocalBackend() {
  if (::pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0) m_wake[0] = m_wake[1] = -1;
}

LocalBackend::Window* LocalBackend::Find(HWND hwnd) {
  auto it = m_windows.find(hwnd);
  return it == m_windows.end() ? nullptr : &it->second;
}

HWND LocalBackend::CreateForeignWindow(const std::string& title, const std::string& exePath, HWND handle) {
  if (handle == 0 || m_windows.count(handle)) handle = m_nextHandle++;
  m_props.erase(handle);  // a reused handle is a new window
  Window w;
  w.title = title;
  w.own = false;
  w.visible = true;
  w.exePath = exePath;
  m_windows[handle] = std::move(w);
  return handle;
}

void LocalBackend::DestroyForeignWindow(HWND hwnd) {
  if (auto* w = Find(hwnd); w && !w->own) m_windows.erase(hwnd);
}

std::string LocalBackend::ExecutablePath(HWND hwnd) const {
  auto it = m_windows.find(hwnd);
  return it == m_windows.end() ? std::string() : it->second.exePath;
}

const std::vector<LocalBackend::Received>& LocalBackend::ReceivedBy(HWND hwnd) const {
  static const std::vector<Received> none;
  auto it = m_windows.find(hwnd);
  return it == m_windows.end() ? none : it->second.received;
}

// Every foreign window stands for a program of its own; handles grow, so the map's order is
// the order of creation (a reused handle excepted).
std::vector<HWND> LocalBackend::ProgramWindows() {
  std::vector<HWND> out;
  for (auto& [hwnd, w] : m_windows)
    if (!w.own && w.parent == 0 && w.visible) out.push_back(hwnd);
  return out;
}

HWND LocalBackend::CreateOwnWindow(const std::string& title, HWND parent) {
  HWND hwnd = m_nextHandle++;
  Window w;
  w.title = title;
  w.parent = parent;
  m_windows[hwnd] = std::move(w);
  return hwnd;
}

void LocalBackend::DestroyOwnWindow(HWND hwnd) { m_windows.erase(hwnd); }

void LocalBackend::SetTitle(HWND hwnd, const std::string& title) {
  if (auto* w = Find(hwnd)) w->title = title;
}

bool LocalBackend::Exists(HWND hwnd) { return Find(hwnd) != nullptr; }

HWND LocalBackend::FindTopLevel(const std::string& title) {
  for (auto& [hwnd, w] : m_windows)
    if (w.parent == 0 && w.title == title) return hwnd;
  return 0;
}

bool LocalBackend::Show(HWND hwnd, bool visible) {
  auto* w = Find(hwnd);
  if (!w) return false;
  bool was = w->visible;
  w->visible = visible;
  return was;
}

bool LocalBackend::IsVisible(HWND hwnd) {
  auto* w = Find(hwnd);
  return w && w->visible;
}

bool LocalBackend::SetProp(HWND hwnd, const std::string& name, HANDLE value) {
  if (!Find(hwnd)) return false;
  m_props[hwnd][Lower(name)] = value;
  return true;
}

HANDLE LocalBackend::GetProp(HWND hwnd, const std::string& name) {
  auto w = m_props.find(hwnd);
  if (w == m_props.end()) return nullptr;
  auto it = w->second.find(Lower(name));
  return it == w->second.end() ? nullptr : it->second;
}

HANDLE LocalBackend::RemoveProp(HWND hwnd, const std::string& name) {
  auto w = m_props.find(hwnd);
  if (w == m_props.end()) return nullptr;
  auto it = w->second.find(Lower(name));
  if (it == w->second.end()) return nullptr;
  HANDLE value = it->second;
  w->second.erase(it);
  if (w->second.empty()) m_props.erase(w);
  return value;
}

UINT LocalBackend::RegisterMessage(const std::string& name) {
  auto& r = Registry();
  std::lock_guard lock(r.mutex);
  auto [it, added] = r.numbers.try_emplace(Lower(name), r.next);
  if (added) ++r.next;
  return it->second;
}

ATOM LocalBackend::AddAtom(const std::string& name) {
  for (auto& [atom, a] : m_atoms)
    if (strcasecmp(a.name.c_str(), name.c_str()) == 0) {
      ++a.refs;
      return atom;
    }
  for (ATOM atom = 0xC000; atom != 0; ++atom)
    if (!m_atoms.count(atom)) {
      m_atoms[atom] = Atom{name, 1};
      return atom;
    }
  return 0;
}

ATOM LocalBackend::FindAtom(const std::string& name) {
  for (auto& [atom, a] : m_atoms)
    if (strcasecmp(a.name.c_str(), name.c_str()) == 0) return atom;
  return 0;
}

bool LocalBackend::AtomName(ATOM atom, std::string& name) {
  auto it = m_atoms.find(atom);
  if (it == m_atoms.end()) return false;
  name = it->second.name;
  return true;
}

bool LocalBackend::DeleteAtom(ATOM atom) {
  auto it = m_atoms.find(atom);
  if (it == m_atoms.end()) return false;
  if (--it->second.refs == 0) m_atoms.erase(it);
  return true;
}

bool LocalBackend::PostForeign(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  auto* w = Find(hwnd);
  if (!w) return false;
  w->received.push_back({msg, wParam, lParam, false});
  return true;
}

LRESULT LocalBackend::SendForeign(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (auto* w = Find(hwnd)) w->received.push_back({msg, wParam, lParam, true});
  return 0;
}

void LocalBackend::BroadcastForeign(UINT msg, WPARAM wParam, LPARAM lParam) {
  for (auto& [hwnd, w] : m_windows)
    if (!w.own && w.parent == 0) w.received.push_back({msg, wParam, lParam, false});
}

int LocalBackend::MessageBox(const BoxRequest& box) {
  m_boxes.push_back(box);
  if (m_responder) return m_responder(box);
  // Without a desktop the box goes to standard error and takes its first button.
  std::fprintf(stderr, "[%s] %s\n", box.caption.c_str(), box.text.c_str());
  return FirstButton(box.type);
}

// A pipe, not a condition variable: the end of the session is requested from signal handlers,
// which can write a byte but may not touch a mutex.
void LocalBackend::WaitForEvents(int timeoutMs) {
  pollfd fds[2] = {{m_wake[0], POLLIN, 0}, {SessionEndFd(), POLLIN, 0}};
  // A signal that interrupts the wait has written its byte: the next poll returns at once.
  while (::poll(fds, 2, timeoutMs) < 0 && errno == EINTR) {
  }
  if (fds[0].revents & POLLIN) {
    char drain[64];
    while (::read(m_wake[0], drain, sizeof drain) > 0) {
    }
  }
  if (fds[1].revents & POLLIN) ClearSessionEndWake();
}

void LocalBackend::Wake() {
  if (m_wake[1] >= 0) (void)!::write(m_wake[1], "w", 1);
}

LocalBackend::~LocalBackend() {
  for (int fd : m_wake)
    if (fd >= 0) ::close(fd);
}

}  // namespace win
