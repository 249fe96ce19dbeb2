// The agent's document: no data; a new one has an empty title, so the frame's title is
// " - Application Metering Agent", which a second agent looks for.
#pragma once

#include "platform/appframe/afxwin.h"

class MeterDoc : public CDocument {
 public:
  static const CRuntimeClass kRuntimeClass;
  const CRuntimeClass* GetRuntimeClass() const override { return &kRuntimeClass; }
  BOOL OnNewDocument() override;
};
