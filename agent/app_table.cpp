// The application table.
#include "agent/app_table.h"

AppTable::AppTable(MeterSession* owner) : m_owner(owner) {}

AppTable::~AppTable() = default;

BOOL AppTable::Admit(HWND, const std::string&) { return TRUE; }

BOOL AppTable::Withdraw(HWND) { return FALSE; }
