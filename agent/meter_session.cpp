// The registration lifecycle: start, registration, metered names, keep-alive, the records of
// requests and returns, and the event reports.
#include "agent/meter_session.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "agent/agent_app.h"
#include "agent/agent_clock.h"
#include "agent/app_table.h"
#include "agent/binding_host.h"
#include "agent/notify_channel.h"
#include "agent/station_probe.h"
#include "service/memory.h"
#include "service/service_binding.h"
#include "protocol/status_codes.h"
#include "service/vines_client.h"

namespace {

MeterSessionFactory& Factory() {
  // A null factory means CreateMeterSession builds a plain MeterSession.
  static MeterSessionFactory factory;
  return factory;
}

uint16_t KeepAliveInterval() {
  AgentApp* app = GetAgentApp();
  // Without an application object, 150 is used, the same value as AgentApp's default.
  return app ? app->m_keepAliveInterval : 150;
}

// Copies a text into a fixed field; a text that fills the field keeps no terminator.
void CopyField(char* field, size_t size, const std::string& text) {
  // For example, a size of 4 and "ABCDE" give "ABCD" with no terminator, while "AB" gives
  // "AB\0\0". Callers pass size - 1 to keep the last byte zero.
  std::memset(field, 0, size);
  std::memcpy(field, text.data(), std::min(size, text.size()));
}

}  // namespace

void SetMeterSessionFactory(MeterSessionFactory factory) { Factory() = std::move(factory); }

MeterSession* CreateMeterSession() {
  if (Factory()) return Factory()();
  // With nothrow, a failed allocation returns null, and OpenMeterSession then marks a retry.
  return new (std::nothrow) MeterSession();
}

MeterSession::MeterSession() {
  m_appTable = new AppTable(this);
  m_bindingHost = new AgentBindingHost(this);
  m_binding = new ServiceBinding(m_bindingHost);
  m_channel = new NotifyChannel(this);
}

MeterSession::~MeterSession() {
  // The table's releases still go through the binding and the channel.
  delete m_appTable;
  delete m_binding;
  delete m_bindingHost;
  delete m_channel;
}

MeterSession::Use::Use(MeterSession* session) : m_session(session) {
  if (m_session) ++m_session->m_uses;
}

MeterSession::Use::~Use() {
  // Deletion waits for the last Use, and only after Destroy has set m_closed.
  if (m_session && --m_session->m_uses == 0 && m_session->m_closed) delete m_session;
}

void MeterSession::Destroy(MeterSession* session) {
  if (!session) return;
  // For example, a handler holding one Use shows a box in which the frame drops the session. The
  // session is marked closed and its table released now, and it is deleted when the handler's Use
  // ends.
  if (session->m_uses > 0) {
    // The last Use deletes it, perhaps only when a box is answered, after the end of the use of
    // VINES: what the table holds goes back now, while the binding and the channel still work.
    session->m_closed = true;
    session->m_appTable->ReleaseAll();
    return;
  }
  delete session;
}

void MeterSession::ReplaceAppTable(AppTable* table) {
  delete m_appTable;
  m_appTable = table;
}

bool MeterSession::Start() {
  // Any step may show a box in which the session is closed; the Use keeps the object alive until
  // Start returns.
  Use use(this);
  if (!BindService()) return false;
  if (!ReadIdentity()) return false;
  if (!m_channel->Open()) return false;
  if (!Register() || IsClosed()) return false;
  return LoadMeteredNames(*m_appTable) && !IsClosed();
}

bool MeterSession::BindService() { return m_binding->FindService() && m_binding->Bind() == 0; }

bool MeterSession::ReadIdentity() {
  char name[65] = {};
  if (Vines().GetLoginName(name) != 0) return false;
  // This guarantees a terminator even if GetLoginName fills all 65 bytes.
  name[64] = '\0';
  m_userName = name;
  if (Vines().GetLoginNonce(m_nonce.bytes) != 0) return false;
  if (GetStationAddress(m_station.physicalAddress, m_station.physicalLength) != 0) return false;
  // Nothing fills the workstation information record: its values are zero.
  uint8_t info[68] = {};
  GetNetworkNumber(info, &m_station.networkNumber);
  m_station.secondValue = info[48];
  m_station.thirdValue = info[49];
  return true;
}

bool MeterSession::Register() {
  RegistrationRecord record{};
  CopyField(record.userName, sizeof record.userName, m_userName);
  record.station = m_station;
  record.nonce = m_nonce;
  // The registration and agent numbers are kept only when the handshake succeeds and the session
  // was not closed during it.
  if (m_binding->Handshake(record) != 0 || IsClosed()) return false;
  m_registrationNumber = record.registrationNumber;
  m_agentNumber = record.agentNumber;
  // Registration counts as contact, so the first keep-alive waits a full interval.
  m_lastContact = AgentNow();
  return m_channel->Announce() == 0;
}

bool MeterSession::LoadMeteredNames(AppTable& table) {
  auto* page = reinterpret_cast<AppListPage*>(MeterAlloc(sizeof(AppListPage)));
  if (!page) return false;
  bool result = true;
  uint32_t cursor = 0;
  do {
    page->count = 0;
    if (m_binding->ListApplications(*page, cursor) != 0 || IsClosed()) {
      result = false;
      break;
    }
    // The count is capped at the page capacity. Walking backward with AddMeteredName's front
    // insertion puts each page's first entry at the front, and later pages go before earlier ones.
    for (int i = std::min<int>(page->count, kAppListPageCapacity) - 1; i >= 0; --i) {
      const AppListEntry& entry = page->entries[i];
      if (entry.flags & kNotMeteredFlag) continue;
      table.AddMeteredName(std::string(entry.name, strnlen(entry.name, sizeof entry.name)));
    }
  } while (cursor != 0);
  MeterFree(page);
  return result;
}

void MeterSession::CheckKeepAlive() {
  Use use(this);
  m_checkTime = AgentNow();
  // The difference is signed, so a clock that goes back gives no keep-alive. For example, with
  // last contact 1000 and interval 150, 1151 sends one and 1150 does not.
  if (static_cast<int32_t>(m_checkTime - m_lastContact) > static_cast<int32_t>(KeepAliveInterval())) {
    // Recorded before the call: a failed keep-alive waits for the next interval all the same.
    m_lastContact = m_checkTime;
    m_binding->KeepAlive(m_agentNumber);
  }
}

bool MeterSession::ReceiveNotification() {
  Use use(this);
  return m_channel->ReceiveOne();
}

uint16_t MeterSession::RequestApplication(AppRecord& record) {
  CopyField(record.userName, sizeof record.userName, m_userName);
  record.station = m_station;
  record.nonce = m_nonce;
  record.registrationNumber = m_registrationNumber;
  record.agentNumber = m_agentNumber;
  record.applicationNumber = kAnyApplication;
  return m_binding->RequestApplication(record);
}

uint16_t MeterSession::ReturnApplication(const std::string& name) {
  auto* record = reinterpret_cast<AppRecord*>(MeterAlloc(sizeof(AppRecord)));
  if (!record) return status::kOutOfMemory;
  CopyField(record->userName, sizeof record->userName, m_userName);
  record->station = m_station;
  record->nonce = m_nonce;
  record->registrationNumber = m_registrationNumber;
  record->agentNumber = m_agentNumber;
  record->applicationNumber = kAnyApplication;
  // size - 1 keeps the field's last byte zero. The record comes from MeterAlloc, and CopyField
  // clears the rest.
  CopyField(record->application, sizeof record->application - 1, name);
  uint16_t status = m_binding->ReturnApplication(*record);
  MeterFree(record);
  return status;
}

uint16_t MeterSession::RequestNotification(WaitRecord& record) {
  record.registrationNumber = m_registrationNumber;
  record.agentNumber = m_agentNumber;
  CopyField(record.userName, sizeof record.userName, m_userName);
  return m_binding->RequestNotification(record);
}

uint16_t MeterSession::ReportStart(const std::string& modulePath) {
  EventRecord record{};
  record.event = kEventStart;
  CopyField(record.modulePath, sizeof record.modulePath - 1, modulePath);
  return SendEventReport(record);
}

uint16_t MeterSession::ReportEnd(const std::string& modulePath) {
  EventRecord record{};
  record.event = kEventEnd;
  CopyField(record.modulePath, sizeof record.modulePath - 1, modulePath);
  return SendEventReport(record);
}

uint16_t MeterSession::SendEventReport(EventRecord& record) {
  record.registrationNumber = m_registrationNumber;
  record.agentNumber = m_agentNumber;
  CopyField(record.userName, sizeof record.userName, m_userName);
  record.nonce = m_nonce;
  record.station = m_station;
  // The service address comes from the channel, so every report names the address the channel
  // holds.
  std::memcpy(record.serviceAddress, m_channel->ServiceAddress(), sizeof record.serviceAddress);
  // Zero-filled, so the 36 bytes after the record go out as zeros.
  uint8_t* buffer = MeterAlloc(kEventBufferSize);
  if (!buffer) return status::kOutOfMemory;
  EncodeEventRecord(record, buffer, kEncodeWrite);
  IoDescriptor io{};
  io.buffer = buffer;
  io.length = kEventDatagramLength;
  uint16_t status = m_channel->SendDatagram(io);
  MeterFree(buffer);
  return status;
}
