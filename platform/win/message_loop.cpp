// The process's message loop: the queue of its own windows, their procedures and the timers.
// Common to every backend; the backend only supplies waiting and foreign windows.
#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "platform/win/backend.h"
#include "platform/win/session_end.h"
#include "platform/win/window.h"

namespace win {
namespace {

using Clock = std::chrono::steady_clock;

// due is the next firing time. A non-null proc is called directly by DispatchMessageA instead of
// the window procedure.
struct Timer {
  HWND hwnd;
  std::uintptr_t id;
  std::chrono::milliseconds interval;
  Clock::time_point due;
  TIMERPROC proc;
};

struct OwnWindow {
  HWND parent;
  // Held through a shared_ptr so CallProc can keep the procedure alive while its window is erased.
  std::shared_ptr<WindowProc> proc;
};

struct LoopState {
  // Timers and windows have no lock, so only the loop's own thread may touch them.
  std::mutex queueMutex;  // the queue alone may be fed from another thread
  std::deque<MSG> queue;
  std::vector<Timer> timers;
  std::map<HWND, OwnWindow> windows;
  // Timers without a window get ids from a pre-increment, so the first one is 0x7F01.
  std::uintptr_t nextAnonymousTimer = 0x7F00;
};

LoopState& State() {
  static LoopState state;
  return state;
}

// Steady-clock milliseconds cut to 32 bits, so the value wraps after about 49.7 days.
DWORD NowTicks() {
  return static_cast<DWORD>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count());
}

std::shared_ptr<WindowProc> ProcOf(HWND hwnd) {
  auto& windows = State().windows;
  auto it = windows.find(hwnd);
  return it == windows.end() ? nullptr : it->second.proc;
}

// A due timer becomes a WM_TIMER only when nothing else waits, as on Windows.
bool TakeDueTimer(MSG* msg) {
  // Timers are checked in vector order and the first due one wins. It is rescheduled from now
  // rather than from its due time, so several missed periods produce a single WM_TIMER.
  auto now = Clock::now();
  for (auto& t : State().timers) {
    if (t.due <= now) {
      t.due = now + t.interval;
      *msg = MSG{t.hwnd, WM_TIMER, t.id, reinterpret_cast<LPARAM>(t.proc), NowTicks(), {0, 0}};
      return true;
    }
  }
  return false;
}

// The order is: session end, then queued messages, then timers.
bool TakeMessage(MSG* msg) {
  // The end of the session is handled at whatever depth of loop the request finds.
  if (TakeSessionEndRequest()) DeliverSessionEnd();
  {
    std::lock_guard lock(State().queueMutex);
    if (!State().queue.empty()) {
      *msg = State().queue.front();
      State().queue.pop_front();
      return true;
    }
  }
  return TakeDueTimer(msg);
}

int MillisecondsToNextTimer() {
  auto& timers = State().timers;
  // -1 asks the backend to wait without a limit.
  if (timers.empty()) return -1;
  auto next = std::min_element(timers.begin(), timers.end(),
                               [](const Timer& a, const Timer& b) { return a.due < b.due; })->due;
  auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
  // duration_cast truncates, so 1 is added to avoid waking just before the due time: 4.6 ms left
  // gives 4, and the wait is 5.
  return wait < 0 ? 0 : static_cast<int>(wait) + 1;
}

LRESULT CallProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  // Hold the procedure while it runs: it may destroy its own window.
  auto proc = ProcOf(hwnd);
  // A window that is not this process's own gets 0.
  return proc ? (*proc)(hwnd, msg, wParam, lParam) : 0;
}

// Drops the window's timers and queued messages so none reach a later window that reuses the
// handle.
void PurgeWindow(HWND hwnd) {
  auto& s = State();
  std::erase_if(s.timers, [hwnd](const Timer& t) { return t.hwnd == hwnd; });
  std::lock_guard lock(s.queueMutex);
  std::erase_if(s.queue, [hwnd](const MSG& m) { return m.hwnd == hwnd; });
}

}  // namespace

HWND CreateOwnWindow(const std::string& title, HWND parent, WindowProc proc) {
  HWND hwnd = CurrentBackend().CreateOwnWindow(title, parent);
  // The backend's handle comes first; 0 means failure, and nothing is recorded.
  if (hwnd == 0) return 0;
  State().windows[hwnd] = OwnWindow{parent, std::make_shared<WindowProc>(std::move(proc))};
  return hwnd;
}

bool IsOwnWindow(HWND hwnd) { return State().windows.count(hwnd) != 0; }

std::vector<HWND> TopLevelOwnWindows() {
  std::vector<HWND> tops;
  for (auto& [h, w] : State().windows)
    if (w.parent == 0) tops.push_back(h);
  return tops;
}

void SetWindowTitle(HWND hwnd, const std::string& title) { CurrentBackend().SetTitle(hwnd, title); }

void EnqueueMessage(const MSG& msg) {
  {
    std::lock_guard lock(State().queueMutex);
    State().queue.push_back(msg);
  }
  // The lock is released before Wake. Wake rouses a loop blocked in WaitForEvents so it sees the
  // new message.
  CurrentBackend().Wake();
}

// Returns false on WM_QUIT, which is queued again so the outer GetMessageA still ends.
bool SpinUntil(const std::function<bool()>& done) {
  MSG msg;
  while (!done()) {
    if (!TakeMessage(&msg)) {
      // What ends the spin may come from the backend itself (a box's button), not as a
      // message: look again after every wait.
      CurrentBackend().WaitForEvents(MillisecondsToNextTimer());
      continue;
    }
    if (msg.message == WM_QUIT) {
      EnqueueMessage(msg);  // for the outer loop
      return false;
    }
    DispatchMessageA(&msg);
  }
  return true;
}

// Dispatches only what is ready now and never waits.
void PumpPending() {
  MSG msg;
  while (TakeMessage(&msg)) {
    if (msg.message == WM_QUIT) {
      EnqueueMessage(msg);
      return;
    }
    DispatchMessageA(&msg);
  }
}

void PumpFor(int milliseconds) {
  auto end = Clock::now() + std::chrono::milliseconds(milliseconds);
  while (Clock::now() < end) {
    PumpPending();
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) break;
    int timer = MillisecondsToNextTimer();
    // The wait is bounded by the next timer and the deadline. For 100 ms with a timer due in 30,
    // the loop waits about 31 ms and then pumps.
    int wait = timer < 0 ? static_cast<int>(left) : std::min<int>(timer, static_cast<int>(left));
    CurrentBackend().WaitForEvents(wait);
  }
  PumpPending();
}

// Unlike DestroyWindow, this sends no WM_DESTROY or WM_NCDESTROY and leaves child windows alone.
void ReleaseOwnWindow(HWND hwnd) {
  if (!IsOwnWindow(hwnd)) return;
  PurgeWindow(hwnd);
  State().windows.erase(hwnd);
  CurrentBackend().DestroyOwnWindow(hwnd);
}

void ResetLoopState() {
  auto& s = State();
  s.timers.clear();
  s.windows.clear();
  std::lock_guard lock(s.queueMutex);
  s.queue.clear();
}

}  // namespace win

using namespace win;

// The window and range filters are ignored. The function blocks until a message or timer is ready.
BOOL GetMessageA(MSG* msg, HWND, UINT, UINT) {
  while (!TakeMessage(msg)) CurrentBackend().WaitForEvents(MillisecondsToNextTimer());
  return msg->message == WM_QUIT ? FALSE : TRUE;
}

LRESULT DispatchMessageA(const MSG* msg) {
  // The TIMERPROC travels in lParam; its fourth argument is the message time.
  if (msg->message == WM_TIMER && msg->lParam != 0) {
    reinterpret_cast<TIMERPROC>(msg->lParam)(msg->hwnd, WM_TIMER, msg->wParam, msg->time);
    return 0;
  }
  return CallProc(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

void PostQuitMessage(int exitCode) {
  EnqueueMessage(MSG{0, WM_QUIT, static_cast<WPARAM>(exitCode), 0, NowTicks(), {0, 0}});
}

BOOL PostMessageA(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  // A broadcast reaches own top-level windows through the queue and foreign ones through the
  // backend, and always reports TRUE.
  if (hwnd == HWND_BROADCAST) {
    for (auto& [h, w] : State().windows)
      if (w.parent == 0) EnqueueMessage(MSG{h, msg, wParam, lParam, NowTicks(), {0, 0}});
    CurrentBackend().BroadcastForeign(msg, wParam, lParam);
    return TRUE;
  }
  if (IsOwnWindow(hwnd)) {
    EnqueueMessage(MSG{hwnd, msg, wParam, lParam, NowTicks(), {0, 0}});
    return TRUE;
  }
  return CurrentBackend().PostForeign(hwnd, msg, wParam, lParam) ? TRUE : FALSE;
}

LRESULT SendMessageA(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (hwnd == HWND_BROADCAST) {
    // The handles are copied first because a procedure may create or destroy windows while the map
    // is being walked.
    std::vector<HWND> tops;
    for (auto& [h, w] : State().windows)
      if (w.parent == 0) tops.push_back(h);
    for (HWND h : tops) CallProc(h, msg, wParam, lParam);
    CurrentBackend().BroadcastForeign(msg, wParam, lParam);
    return 0;
  }
  if (IsOwnWindow(hwnd)) return CallProc(hwnd, msg, wParam, lParam);
  return CurrentBackend().SendForeign(hwnd, msg, wParam, lParam);
}

BOOL DestroyWindow(HWND hwnd) {
  if (!IsOwnWindow(hwnd)) return FALSE;
  // The parent gets WM_DESTROY before its children are destroyed depth-first, and WM_NCDESTROY
  // after them. Children are collected first because each recursive call erases from the map.
  CallProc(hwnd, WM_DESTROY, 0, 0);
  std::vector<HWND> children;
  for (auto& [h, w] : State().windows)
    if (w.parent == hwnd) children.push_back(h);
  for (HWND child : children) DestroyWindow(child);
  CallProc(hwnd, WM_NCDESTROY, 0, 0);
  PurgeWindow(hwnd);
  State().windows.erase(hwnd);
  CurrentBackend().DestroyOwnWindow(hwnd);
  return TRUE;
}

std::uintptr_t SetTimer(HWND hwnd, std::uintptr_t id, UINT elapseMs, TIMERPROC proc) {
  // Only this process's own windows take timers. With hwnd 0 the given id is ignored and a fresh
  // one is assigned.
  if (hwnd != 0 && !IsOwnWindow(hwnd)) return 0;
  if (hwnd == 0) id = ++State().nextAnonymousTimer;
  // Intervals below 10 ms are raised to 10. The same hwnd and id replace the timer and restart it.
  auto interval = std::chrono::milliseconds(std::max<UINT>(elapseMs, 10));
  auto& timers = State().timers;
  auto it = std::find_if(timers.begin(), timers.end(),
                         [&](const Timer& t) { return t.hwnd == hwnd && t.id == id; });
  Timer timer{hwnd, id, interval, Clock::now() + interval, proc};
  if (it != timers.end())
    *it = timer;
  else
    timers.push_back(timer);
  // The wake lets a waiting loop recompute its timeout for the new timer.
  CurrentBackend().Wake();
  // A window timer with id 0 still returns 1, so the return value is nonzero on success.
  return hwnd == 0 ? id : (id == 0 ? 1 : id);
}

BOOL KillTimer(HWND hwnd, std::uintptr_t id) {
  auto& timers = State().timers;
  // A timer without a window is removed by the id that SetTimer returned.
  auto removed = std::erase_if(timers, [&](const Timer& t) { return t.hwnd == hwnd && t.id == id; });
  return removed ? TRUE : FALSE;
}
