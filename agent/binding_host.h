// The agent's side of the service binding: a recovery's outcome moves the main frame (lost:
// inactive with a retry; repaired: the agent's own start reported again), a refused version is
// a box and the agent's close, and the keep-alive interval is the application's.
#pragma once

#include <memory>
#include <string>

#include "service/service_binding.h"

class MainFrame;
class MeterSession;

class AgentBindingHost : public BindingHost {
 public:
  // Speaks for the session to the main frame of the moment it is made.
  explicit AgentBindingHost(MeterSession* session);

  bool Reregister() override;
  bool IsClosed() const override;
  void RecoveryEnded(uint16_t status) override;
  void VersionRefused(const VersionRecord& version) override;
  void SetKeepAliveInterval(uint16_t seconds) override;
  std::string ModulePath() const override;

 private:
  MeterSession* m_session;
  MainFrame* m_mainFrame;
  std::weak_ptr<int> m_mainFrameAlive;
};
