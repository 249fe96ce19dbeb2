// The agent's hidden main window: its timer, the handlers of the registered messages, and the
// state that decides when a failed or lost MeterSession is opened again.
#pragma once

#include <memory>

#include "platform/appframe/afxwin.h"

class MeterSession;
class AppTable;

class MainFrame : public CFrameWnd {
 public:
  static const CRuntimeClass kRuntimeClass;
  const CRuntimeClass* GetRuntimeClass() const override { return &kRuntimeClass; }

  MainFrame() = default;
  ~MainFrame() override;

  BOOL PreCreateWindow(CREATESTRUCT& cs) override;
  BOOL DestroyWindow() override;

  BOOL OpenMeterSession();
  BOOL CloseMeterSession();
  BOOL ReportAgentStart();
  BOOL ReportAgentEnd();
  BOOL StartTimer();
  BOOL StopTimer();

  // State the binding's recoveries change through the agent's BindingHost (it marks the frame inactive).
  std::uintptr_t m_timerId = 0;
  MeterSession* m_meterSession = nullptr;  // owned
  AppTable* m_appTable = nullptr;          // borrowed from the session; used only while active
  BOOL m_active = FALSE;
  BOOL m_retry = FALSE;

  const MessageMap* GetMessageMap() const override;

  // Expires when the frame is destroyed (a nested handler may close the agent).
  std::weak_ptr<int> Lifetime() const { return m_lifetime; }

 protected:
  void OnTimer(std::uintptr_t id);
  LRESULT OnPleaseCloseMe(WPARAM wParam, LPARAM lParam);
  LRESULT OnCreateWindow(WPARAM wParam, LPARAM lParam);
  LRESULT OnDestroyWindow(WPARAM wParam, LPARAM lParam);
  LRESULT OnLoginLogout(WPARAM wParam, LPARAM lParam);
  BOOL OnQueryEndSession();

 private:
  void DropSession();
  // Hands the programs already running to a new session's table, as if they had just started.
  void AdmitOpenWindows();

  // Expires with the frame: a handler that opened a box checks it before touching the frame.
  std::shared_ptr<int> m_lifetime = std::make_shared<int>(0);
  // Counts sessions opened and closed, so a handler can tell whether its session is still the one.
  unsigned m_sessionGeneration = 0;
};

// Timer ticks counted while the agent is inactive: 0..4, back to 0 on the tick that finds 4.
int& RestartTickCounter();

// The running agent's main frame, if there is one.
MainFrame* AgentMainFrame();
