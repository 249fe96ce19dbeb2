// The application object, its start-up and message loop, and the framework's global helpers.
#pragma once

#include <string>
#include <vector>

#include "platform/appframe/doc_view.h"

class CCommandLineInfo {
 public:
  enum ShellCommand { FileNew, FileOpen, FileNothing };
  ShellCommand m_nShellCommand = FileNew;
  std::string m_strFileName;
};

class CWinThread : public CCmdTarget {
 public:
  CWnd* m_pMainWnd = nullptr;
  CWnd* GetMainWnd() const { return m_pMainWnd; }
  virtual BOOL InitInstance() { return FALSE; }
  virtual int ExitInstance() { return m_exitCode; }
  // The message loop; ends when WM_QUIT arrives and returns ExitInstance's result.
  virtual int Run();

 protected:
  int m_exitCode = 0;
};

class CWinApp : public CWinThread {
 public:
  explicit CWinApp(const char* appName = nullptr);
  ~CWinApp() override;

  // The application title: the name given to the constructor, else string AFX_IDS_APP_TITLE.
  std::string AppTitle() const;

  HINSTANCE m_hInstance;
  int m_nCmdShow = SW_SHOWNORMAL;
  std::vector<std::string> m_arguments;  // the command line, program name excluded

  void AddDocTemplate(CDocTemplate* docTemplate);
  void ParseCommandLine(CCommandLineInfo& info);
  BOOL ProcessShellCommand(CCommandLineInfo& info);
  void CloseAllDocuments();
  BOOL Enable3dControls() { return TRUE; }            // nothing to enable on this desktop
  void LoadStdProfileSettings(UINT maxRecentFiles = 4) { (void)maxRecentFiles; }  // no recent-file list

  void OnFileNew();
  void OnFileOpen();
  BOOL OnCmdMsg(UINT id) override;
  int ExitInstance() override;

 private:
  const char* m_pszAppName;
  std::vector<CDocTemplate*> m_templates;
};

CWinApp* AfxGetApp();
CWinThread* AfxGetThread();
CWnd* AfxGetMainWnd();

// Runs the one application object: start-up, message loop, exit. Returns the exit code.
int AfxWinMain(int argc, char** argv);
