/*
 * Gives the agent's view its runtime class and a message map that passes WM_SHOWWINDOW on. Its
 * first update starts the main frame's timer and then opens the meter session.
 */
#include "agent/meter_view.h"

#include "agent/main_frame.h"

const CRuntimeClass MeterView::kRuntimeClass = MakeRuntimeClass<MeterView>("MeterView");

const MessageMap* MeterView::GetMessageMap() const {
  static const MessageMap map{CView::GetMessageMap(), {OnDefaultProcessing(WM_SHOWWINDOW)}};
  return &map;
}

void MeterView::OnInitialUpdate() {
  CView::OnInitialUpdate();
  CWinThread* thread = AfxGetThread();
  auto* frame = thread ? dynamic_cast<MainFrame*>(thread->GetMainWnd()) : nullptr;
  // With no current thread, or a main window that is not a MainFrame, neither the timer nor the
  // session starts.
  if (!frame) return;
  frame->StartTimer();
  frame->OpenMeterSession();
}
