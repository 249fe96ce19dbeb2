// The registration lifecycle.
#include "agent/meter_session.h"

#include <new>

#include "agent/app_table.h"

namespace {
MeterSessionFactory& Factory() {
  static MeterSessionFactory factory;
  return factory;
}
}  // namespace

void SetMeterSessionFactory(MeterSessionFactory factory) { Factory() = std::move(factory); }

MeterSession* CreateMeterSession() {
  if (Factory()) return Factory()();
  return new (std::nothrow) MeterSession();
}

MeterSession::MeterSession() : m_appTable(new AppTable(this)) {}

MeterSession::~MeterSession() { delete m_appTable; }

void MeterSession::ReplaceAppTable(AppTable* table) {
  delete m_appTable;
  m_appTable = table;
}

bool MeterSession::Start() { return false; }

bool MeterSession::Register() { return false; }

void MeterSession::CheckKeepAlive() {}

bool MeterSession::ReceiveNotification() { return false; }
