// The agent's view: draws nothing; its first update starts the timer and the MeterSession.
#pragma once

#include "platform/appframe/afxwin.h"

class MeterView : public CView {
 public:
  static const CRuntimeClass kRuntimeClass;
  const CRuntimeClass* GetRuntimeClass() const override { return &kRuntimeClass; }
  void OnInitialUpdate() override;
  const MessageMap* GetMessageMap() const override;
};
