// A fresh in-process desktop per test: installs the local backend, and clears the test seams
// of the Win32 subset when the test ends.
#pragma once

#include <memory>

#include "platform/win/local/local_backend.h"
#include "platform/win/testing.h"
#include "platform/win/window.h"

namespace testsupport {

class LocalDesktop {
 public:
  LocalDesktop() {
    auto backend = std::make_unique<win::LocalBackend>();
    m_backend = backend.get();
    win::InstallBackend(std::move(backend));
  }
  ~LocalDesktop() {
    win::testing::SetLauncher(nullptr);
    win::testing::SetModulePath(std::nullopt);
    win::InstallBackend(std::make_unique<win::LocalBackend>());
  }
  LocalDesktop(const LocalDesktop&) = delete;
  LocalDesktop& operator=(const LocalDesktop&) = delete;

  win::LocalBackend& operator*() const { return *m_backend; }
  win::LocalBackend* operator->() const { return m_backend; }

 private:
  win::LocalBackend* m_backend;
};

// Runs the loop until done() or a watchdog fails the test.
bool PumpUntil(const std::function<bool()>& done, int timeoutMs = 5000);

}  // namespace testsupport
