/*
 * Gives each new document an empty title once the base setup succeeds.
 */
#include "agent/meter_doc.h"

const CRuntimeClass MeterDoc::kRuntimeClass = MakeRuntimeClass<MeterDoc>("MeterDoc");

BOOL MeterDoc::OnNewDocument() {
  if (!CDocument::OnNewDocument()) return FALSE;
  SetTitle("");
  return TRUE;
}
