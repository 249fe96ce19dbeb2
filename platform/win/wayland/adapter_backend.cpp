// Routes the Win32 layer's operations on other programs' windows to the desktop adapter for
// adapter handles. Properties of those windows are ours alone and stay here after the window
// has gone, until removed: the agent reads its mark when it learns of the end.
#include "platform/win/wayland/adapter_backend.h"

#include <cctype>
#include <map>

#include "platform/win/wayland/desktop_adapter.h"

namespace win {
namespace {

using wayland::IsAdapterHandle;

std::string Upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

class AdapterBackend : public Backend {
 public:
  AdapterBackend(std::unique_ptr<Backend> inner, wayland::DesktopAdapter& adapter)
      : m_inner(std::move(inner)), m_adapter(adapter), m_name(std::string(m_inner->Name()) + "+" + adapter.Name()) {}

  const char* Name() const override { return m_name.c_str(); }

  HWND CreateOwnWindow(const std::string& title, HWND parent) override { return m_inner->CreateOwnWindow(title, parent); }
  void DestroyOwnWindow(HWND hwnd) override { m_inner->DestroyOwnWindow(hwnd); }
  void SetTitle(HWND hwnd, const std::string& title) override { m_inner->SetTitle(hwnd, title); }

  bool Exists(HWND hwnd) override { return IsAdapterHandle(hwnd) ? m_adapter.Exists(hwnd) : m_inner->Exists(hwnd); }
  HWND FindTopLevel(const std::string& title) override {
    if (HWND found = m_inner->FindTopLevel(title)) return found;
    return m_adapter.FindByTitle(title);
  }
  bool Show(HWND hwnd, bool visible) override {
    return IsAdapterHandle(hwnd) ? m_adapter.Show(hwnd, visible) : m_inner->Show(hwnd, visible);
  }
  bool IsVisible(HWND hwnd) override { return IsAdapterHandle(hwnd) ? m_adapter.IsVisible(hwnd) : m_inner->IsVisible(hwnd); }

  bool SetProp(HWND hwnd, const std::string& name, HANDLE value) override {
    if (!IsAdapterHandle(hwnd)) return m_inner->SetProp(hwnd, name, value);
    m_props[hwnd][Upper(name)] = value;
    return true;
  }
  HANDLE GetProp(HWND hwnd, const std::string& name) override {
    if (!IsAdapterHandle(hwnd)) return m_inner->GetProp(hwnd, name);
    auto w = m_props.find(hwnd);
    if (w == m_props.end()) return nullptr;
    auto p = w->second.find(Upper(name));
    return p == w->second.end() ? nullptr : p->second;
  }
  HANDLE RemoveProp(HWND hwnd, const std::string& name) override {
    if (!IsAdapterHandle(hwnd)) return m_inner->RemoveProp(hwnd, name);
    HANDLE value = GetProp(hwnd, name);
    if (auto w = m_props.find(hwnd); w != m_props.end()) {
      w->second.erase(Upper(name));
      if (w->second.empty()) m_props.erase(w);
    }
    return value;
  }
  void SetForeground(HWND hwnd) override {
    if (IsAdapterHandle(hwnd))
      m_adapter.Activate(hwnd);
    else
      m_inner->SetForeground(hwnd);
  }

  // The hook lists the compositor's programs beside the X ones (see EnumWindows); without the
  // hook, only the X side.
  std::vector<HWND> ProgramWindows() override { return m_inner->ProgramWindows(); }
  std::string ProgramPath(HWND hwnd) override { return m_inner->ProgramPath(hwnd); }

  UINT RegisterMessage(const std::string& name) override { return m_inner->RegisterMessage(name); }
  ATOM AddAtom(const std::string& name) override { return m_inner->AddAtom(name); }
  ATOM FindAtom(const std::string& name) override { return m_inner->FindAtom(name); }
  bool AtomName(ATOM atom, std::string& name) override { return m_inner->AtomName(atom, name); }
  bool DeleteAtom(ATOM atom) override { return m_inner->DeleteAtom(atom); }

  // A native Wayland program understands one message of ours: a close request.
  bool PostForeign(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) override {
    if (!IsAdapterHandle(hwnd)) return m_inner->PostForeign(hwnd, msg, wParam, lParam);
    bool close = msg == WM_CLOSE || (msg == WM_SYSCOMMAND && wParam == SC_CLOSE);
    return close ? m_adapter.Close(hwnd) : m_adapter.Exists(hwnd);
  }
  LRESULT SendForeign(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) override {
    if (!IsAdapterHandle(hwnd)) return m_inner->SendForeign(hwnd, msg, wParam, lParam);
    PostForeign(hwnd, msg, wParam, lParam);
    return 0;
  }
  void BroadcastForeign(UINT msg, WPARAM wParam, LPARAM lParam) override { m_inner->BroadcastForeign(msg, wParam, lParam); }

  int MessageBox(const BoxRequest& box) override { return m_inner->MessageBox(box); }
  void Beep() override { m_inner->Beep(); }
  void WaitForEvents(int timeoutMs) override { m_inner->WaitForEvents(timeoutMs); }
  void Wake() override { m_inner->Wake(); }

 private:
  std::unique_ptr<Backend> m_inner;
  wayland::DesktopAdapter& m_adapter;
  std::string m_name;
  std::map<HWND, std::map<std::string, HANDLE>> m_props;
};

}  // namespace

std::unique_ptr<Backend> WithDesktopAdapter(std::unique_ptr<Backend> inner) {
  wayland::DesktopAdapter* adapter = wayland::ActiveAdapter();
  if (!adapter || !inner) return inner;
  return std::make_unique<AdapterBackend>(std::move(inner), *adapter);
}

}  // namespace win
