// Window objects: creation, message routing through the maps, default processing, destruction.
#include "platform/appframe/wnd.h"

#include "platform/appframe/app.h"
#include "platform/win/window.h"

namespace {
// The messages being handled, innermost last: Default() answers the one its handler got, even
// when nested loops ran other messages in between.
std::vector<MSG>& HandlingStack() {
  static std::vector<MSG> stack;
  return stack;
}
}  // namespace

MessageMapEntry OnDefaultProcessing(UINT msg) {
  return {msg, nullptr, [](CWnd& w, WPARAM, LPARAM) { return w.Default(); }};
}

CWnd::~CWnd() {
  if (m_hWnd != 0) win::ReleaseOwnWindow(m_hWnd);
}

BOOL CWnd::PreCreateWindow(CREATESTRUCT&) { return TRUE; }

BOOL CWnd::CreateWindowFor(const std::string& title, CWnd* parent, const CREATESTRUCT& cs) {
  m_createStruct = cs;
  m_text = title;
  m_hWnd = win::CreateOwnWindow(title, parent ? parent->m_hWnd : 0,
                                [this](HWND, UINT msg, WPARAM wParam, LPARAM lParam) {
                                  return WindowProc(msg, wParam, lParam);
                                });
  return m_hWnd != 0;
}

BOOL CWnd::DestroyWindow() {
  if (m_hWnd == 0) return FALSE;
  // The object may be deleted while its window goes away: touch nothing after this.
  return ::DestroyWindow(m_hWnd);
}

void CWnd::SetWindowText(const std::string& text) {
  m_text = text;
  if (m_hWnd) win::SetWindowTitle(m_hWnd, text);
}

const MessageMap* CWnd::GetMessageMap() const {
  static const MessageMap map{nullptr, {}};
  return &map;
}

LRESULT CWnd::WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_NCDESTROY) {
    OnNcDestroy();
    return 0;
  }
  const MessageMapEntry* entry = nullptr;
  for (const MessageMap* map = GetMessageMap(); map && !entry; map = map->base)
    for (auto& e : map->entries)
      if (e.Matches(msg)) {
        entry = &e;
        break;
      }
  auto& stack = HandlingStack();
  stack.push_back(MSG{m_hWnd, msg, wParam, lParam, 0, {0, 0}});
  LRESULT result;
  if (entry)
    result = entry->handler(*this, wParam, lParam);
  else if (msg == WM_COMMAND && OnCommand(static_cast<UINT>(wParam & 0xFFFF)))
    result = 0;
  else
    result = DefWindowProc(msg, wParam, lParam);
  stack.pop_back();
  return result;
}

LRESULT CWnd::DefWindowProc(UINT msg, WPARAM, LPARAM) {
  switch (msg) {
    case WM_CLOSE:
      ::DestroyWindow(m_hWnd);
      return 0;
    case WM_QUERYENDSESSION:
      return TRUE;
    default:
      return 0;
  }
}

LRESULT CWnd::Default() {
  auto& stack = HandlingStack();
  if (stack.empty()) return 0;
  MSG current = stack.back();
  return DefWindowProc(current.message, current.wParam, current.lParam);
}

BOOL CWnd::OnCommand(UINT id) {
  CWinApp* app = AfxGetApp();
  return app ? app->OnCmdMsg(id) : FALSE;
}

void CWnd::OnNcDestroy() {
  m_hWnd = 0;
  // The main window going away ends the application's message loop.
  CWinThread* thread = AfxGetThread();
  if (thread && thread->m_pMainWnd == this) {
    thread->m_pMainWnd = nullptr;
    ::PostQuitMessage(0);
  }
  PostNcDestroy();
}
