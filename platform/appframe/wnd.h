// Window objects and message maps: a window's messages go to the first matching entry of its
// class's map, then its bases' maps, then to default processing.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/appframe/object.h"

class CWnd;

struct MessageMapEntry {
  UINT message;           // a fixed message number, or 0 for a registered one
  const UINT* registered;  // the variable that holds a registered message's number
  std::function<LRESULT(CWnd&, WPARAM, LPARAM)> handler;

  bool Matches(UINT msg) const { return registered ? (*registered != 0 && *registered == msg) : message == msg; }
};

struct MessageMap {
  const MessageMap* base;
  std::vector<MessageMapEntry> entries;
};

// Entry builders, one per handler shape.
template <class T>
MessageMapEntry OnMessage(UINT msg, LRESULT (T::*fn)(WPARAM, LPARAM)) {
  return {msg, nullptr, [fn](CWnd& w, WPARAM a, LPARAM b) { return (static_cast<T&>(w).*fn)(a, b); }};
}
template <class T>
MessageMapEntry OnRegisteredMessage(const UINT& msg, LRESULT (T::*fn)(WPARAM, LPARAM)) {
  return {0, &msg, [fn](CWnd& w, WPARAM a, LPARAM b) { return (static_cast<T&>(w).*fn)(a, b); }};
}
template <class T>
MessageMapEntry OnTimerMessage(void (T::*fn)(std::uintptr_t)) {
  return {WM_TIMER, nullptr, [fn](CWnd& w, WPARAM a, LPARAM) -> LRESULT {
            (static_cast<T&>(w).*fn)(a);
            return 0;
          }};
}
template <class T>
MessageMapEntry OnQueryEndSessionMessage(BOOL (T::*fn)()) {
  return {WM_QUERYENDSESSION, nullptr, [fn](CWnd& w, WPARAM, LPARAM) -> LRESULT { return (static_cast<T&>(w).*fn)(); }};
}
MessageMapEntry OnDefaultProcessing(UINT msg);

class CWnd : public CCmdTarget {
 public:
  CWnd() = default;
  CWnd(const CWnd&) = delete;
  CWnd& operator=(const CWnd&) = delete;
  ~CWnd() override;

  HWND m_hWnd = 0;
  HWND GetSafeHwnd() const { return m_hWnd; }

  virtual BOOL PreCreateWindow(CREATESTRUCT& cs);
  // Creates the window (hidden) with this object's procedure.
  BOOL CreateWindowFor(const std::string& title, CWnd* parent, const CREATESTRUCT& cs);
  virtual BOOL DestroyWindow();

  BOOL ShowWindow(int cmdShow) { return ::ShowWindow(m_hWnd, cmdShow); }
  BOOL PostMessage(UINT msg, WPARAM wParam = 0, LPARAM lParam = 0) { return ::PostMessageA(m_hWnd, msg, wParam, lParam); }
  LRESULT SendMessage(UINT msg, WPARAM wParam = 0, LPARAM lParam = 0) { return ::SendMessageA(m_hWnd, msg, wParam, lParam); }
  void SetWindowText(const std::string& text);
  const std::string& GetWindowTextCached() const { return m_text; }

  // Routes a message through the map; what no entry takes goes to DefWindowProc.
  virtual LRESULT WindowProc(UINT msg, WPARAM wParam, LPARAM lParam);
  virtual LRESULT DefWindowProc(UINT msg, WPARAM wParam, LPARAM lParam);
  // Default processing of the message being handled.
  LRESULT Default();
  virtual const MessageMap* GetMessageMap() const;

  CREATESTRUCT m_createStruct{};

 protected:
  virtual BOOL OnCommand(UINT id);
  virtual void OnNcDestroy();
  virtual void PostNcDestroy() {}

 private:
  std::string m_text;
  MSG m_current{};
};
