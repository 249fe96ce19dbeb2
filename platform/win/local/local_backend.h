// The in-process desktop: every window lives in this process. Tests create "foreign" windows
// with an executable path, read what was sent to them, and answer message boxes.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/win/backend.h"

namespace win {

class LocalBackend : public Backend {
 public:
  // Answers a box; it may pump the loop first (nested handlers) before it returns a button.
  using Responder = std::function<int(const BoxRequest&)>;

  struct Received {
    UINT msg;
    WPARAM wParam;
    LPARAM lParam;
    bool sent;  // SendMessage rather than PostMessage
  };

  LocalBackend();
  ~LocalBackend() override;

  void SetResponder(Responder responder) { m_responder = std::move(responder); }
  // A window of "another program"; handle 0 picks one.
  HWND CreateForeignWindow(const std::string& title, const std::string& exePath, HWND handle = 0);
  void DestroyForeignWindow(HWND hwnd);
  std::string ExecutablePath(HWND hwnd) const;
  const std::vector<Received>& ReceivedBy(HWND hwnd) const;
  const std::vector<BoxRequest>& Boxes() const { return m_boxes; }
  int Beeps() const { return m_beeps; }
  HWND Foreground() const { return m_foreground; }

  const char* Name() const override { return "local"; }
  HWND CreateOwnWindow(const std::string& title, HWND parent) override;
  void DestroyOwnWindow(HWND hwnd) override;
  void SetTitle(HWND hwnd, const std::string& title) override;
  bool Exists(HWND hwnd) override;
  HWND FindTopLevel(const std::string& title) override;
  bool Show(HWND hwnd, bool visible) override;
  bool IsVisible(HWND hwnd) override;
  bool SetProp(HWND hwnd, const std::string& name, HANDLE value) override;
  HANDLE GetProp(HWND hwnd, const std::string& name) override;
  HANDLE RemoveProp(HWND hwnd, const std::string& name) override;
  void SetForeground(HWND hwnd) override { m_foreground = hwnd; }
  std::vector<HWND> ProgramWindows() override;
  std::string ProgramPath(HWND hwnd) override { return ExecutablePath(hwnd); }
  UINT RegisterMessage(const std::string& name) override;
  ATOM AddAtom(const std::string& name) override;
  ATOM FindAtom(const std::string& name) override;
  bool AtomName(ATOM atom, std::string& name) override;
  bool DeleteAtom(ATOM atom) override;
  bool PostForeign(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) override;
  LRESULT SendForeign(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) override;
  void BroadcastForeign(UINT msg, WPARAM wParam, LPARAM lParam) override;
  int MessageBox(const BoxRequest& box) override;
  void Beep() override { ++m_beeps; }
  void WaitForEvents(int timeoutMs) override;
  void Wake() override;

 private:
  struct Window {
    std::string title;
    HWND parent = 0;
    bool own = true;
    bool visible = false;
    std::string exePath;
    std::vector<Received> received;
  };
  struct Atom {
    std::string name;
    int refs;
  };

  Window* Find(HWND hwnd);

  std::map<HWND, Window> m_windows;
  // Properties by window: they outlive their window until removed, as a refused window's mark
  // must (its destruction is reported after the fact); a new window under the handle starts bare.
  std::map<HWND, std::map<std::string, HANDLE>> m_props;
  HWND m_nextHandle = 0x00400001;
  std::map<ATOM, Atom> m_atoms;
  Responder m_responder;
  std::vector<BoxRequest> m_boxes;
  int m_beeps = 0;
  HWND m_foreground = 0;
  int m_wake[2] = {-1, -1};
};

}  // namespace win
