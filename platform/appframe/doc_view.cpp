// Documents, views, frame windows and the single-document template.
#include "platform/appframe/doc_view.h"

#include <sys/stat.h>

#include <map>
#include <vector>

#include "platform/appframe/app.h"
#include "platform/appframe/resources.h"
#include "platform/win/dos_path.h"

namespace {
// The CREATESTRUCT value that leaves a frame's position and size to the default.
constexpr int kUseDefault = static_cast<int>(0x80000000);

// Declared ahead because CDocument's methods need FrameOf before the view-to-frame map is defined
// further down.
CFrameWnd* FrameOf(CView* view);
}  // namespace

// ---- CDocument ----

CDocument::~CDocument() {
  // Clears each view's back pointer so that a view destroyed later does not call RemoveView on a
  // document that no longer exists.
  for (CView* view : m_views) view->m_pDocument = nullptr;
}

BOOL CDocument::OnNewDocument() {
  DeleteContents();
  return TRUE;
}

// A null path is resolved as an empty one. The title becomes the part after the last backslash,
// slash or colon, so "C:\DATA\METER.LOG" gives "METER.LOG".
BOOL CDocument::OnOpenDocument(const char* pathName) {
  // Documents here hold no data; opening one only needs the file to be there.
  auto path = win::ResolveDosPath(pathName ? pathName : "");
  if (!path) return FALSE;
  DeleteContents();
  std::string name = pathName;
  auto cut = name.find_last_of("\\/:");
  SetTitle(cut == std::string::npos ? name : name.substr(cut + 1));
  return TRUE;
}

void CDocument::OnCloseDocument() {
  // Destroying the frames destroys the views, which leave this document's list.
  std::vector<CFrameWnd*> frames;
  for (CView* view : m_views)
    if (CFrameWnd* frame = FrameOf(view)) frames.push_back(frame);
  for (CFrameWnd* frame : frames) frame->DestroyWindow();
  DeleteContents();
  if (m_pDocTemplate) m_pDocTemplate->RemoveDocument(this);
  // The document deletes itself, so no caller may touch it after this returns.
  delete this;
}

void CDocument::SetTitle(const std::string& title) {
  m_strTitle = title;
  // Every frame that shows one of the document's views rebuilds its window title.
  for (CView* view : m_views)
    if (CFrameWnd* frame = FrameOf(view)) frame->OnUpdateFrameTitle();
}

void CDocument::AddView(CView* view) {
  m_views.push_back(view);
  view->m_pDocument = this;
}

void CDocument::RemoveView(CView* view) {
  m_views.remove(view);
  view->m_pDocument = nullptr;
}

// ---- CView ----

CView::~CView() {
  if (m_pDocument) m_pDocument->RemoveView(this);
}

const MessageMap* CView::GetMessageMap() const {
  // Views add no handlers of their own and fall through to CWnd's map.
  static const MessageMap map{CWnd::GetMessageMap(), {}};
  return &map;
}

// ---- CFrameWnd ----

namespace {
// Maps each view to the frame it was created in. LoadFrame adds an entry and the frame's
// OnNcDestroy removes it.
struct ViewFrames {
  std::map<CView*, CFrameWnd*> frames;
};
ViewFrames& Frames() {
  static ViewFrames f;
  return f;
}
CFrameWnd* FrameOf(CView* view) {
  auto it = Frames().frames.find(view);
  return it == Frames().frames.end() ? nullptr : it->second;
}
}  // namespace

const MessageMap* CFrameWnd::GetMessageMap() const {
  static const MessageMap map{CWnd::GetMessageMap(),
                              {
                                  OnMessage(WM_CLOSE, &CFrameWnd::OnCloseMessage),
                                  OnQueryEndSessionMessage(&CFrameWnd::OnQueryEndSession),
                                  OnMessage(WM_ENDSESSION, &CFrameWnd::OnEndSessionMessage),
                              }};
  return &map;
}

BOOL CFrameWnd::LoadFrame(UINT resourceId, CCreateContext* context) {
  std::string docString;
  appframe::LoadResourceString(resourceId, docString);
  // The window title is the document string up to its first newline, so "Meter\nLog" gives
  // "Meter". A string with no newline is used whole.
  m_strTitle = docString.substr(0, docString.find('\n'));

  CREATESTRUCT cs{};
  cs.cx = cs.cy = cs.x = cs.y = kUseDefault;
  cs.lpszName = m_strTitle.c_str();
  if (!PreCreateWindow(cs)) return FALSE;
  if (!CreateWindowFor(m_strTitle, nullptr, cs)) return FALSE;

  if (context && context->m_pNewViewClass) {
    // A runtime class that does not produce a view makes the whole frame fail.
    auto* view = dynamic_cast<CView*>(context->m_pNewViewClass->CreateObject());
    if (!view) return FALSE;
    CREATESTRUCT viewCs{};
    // The view's window is a child of this frame. A view whose window could not be made is deleted
    // here.
    if (!view->PreCreateWindow(viewCs) || !view->CreateWindowFor("", this, viewCs)) {
      delete view;
      return FALSE;
    }
    // Registered before AddView so that a title change on the document can already find this
    // frame.
    Frames().frames[view] = this;
    if (context->m_pCurrentDoc) context->m_pCurrentDoc->AddView(view);
    m_pActiveView = view;
  }
  return TRUE;
}

void CFrameWnd::InitialUpdateFrame(CDocument* doc, BOOL makeVisible) {
  if (makeVisible) {
    if (m_pActiveView) m_pActiveView->OnInitialUpdate();
    int cmdShow = -1;
    CWinApp* app = AfxGetApp();
    if (app && app->m_pMainWnd == this) {
      // Setting m_nCmdShow to -1 consumes the show command, so every later frame falls back to
      // SW_SHOW in ActivateFrame.
      cmdShow = app->m_nCmdShow;  // the program's show command, for its first window only
      app->m_nCmdShow = -1;
    }
    if (m_hWnd) ActivateFrame(cmdShow);
  }
  (void)doc;
  if (m_hWnd) OnUpdateFrameTitle();
}

void CFrameWnd::ActivateFrame(int cmdShow) {
  if (cmdShow == -1) cmdShow = SW_SHOW;
  ShowWindow(cmdShow);
}

void CFrameWnd::OnUpdateFrameTitle() {
  CDocument* doc = GetActiveDocument();
  // With a document, the title reads as the document title followed by the frame title, for
  // example "METER.LOG - Meter".
  SetWindowText(doc ? doc->GetTitle() + " - " + m_strTitle : m_strTitle);
}

LRESULT CFrameWnd::OnCloseMessage(WPARAM, LPARAM) {
  // Closing the document closes its frames, this one included.
  if (CDocument* doc = GetActiveDocument())
    doc->OnCloseDocument();
  else
    DestroyWindow();
  return 0;
}

// Always agrees to end the session.
BOOL CFrameWnd::OnQueryEndSession() { return TRUE; }

LRESULT CFrameWnd::OnEndSessionMessage(WPARAM ending, LPARAM) {
  // The session ends: the main window closes as if the user closed it, which ends the loop and
  // lets the application's exit run (there is no later chance).
  CWinApp* app = AfxGetApp();
  // A zero wParam means the session goes on, so nothing closes. Only the main window acts on a
  // real end of session.
  if (ending && app && app->m_pMainWnd == this) OnCloseMessage(0, 0);
  return 0;
}

BOOL CFrameWnd::OnCommand(UINT id) {
  // Commands go first to the view, then to its document, then to the frame, and last to CWnd.
  if (m_pActiveView && m_pActiveView->OnCmdMsg(id)) return TRUE;
  if (CDocument* doc = GetActiveDocument(); doc && doc->OnCmdMsg(id)) return TRUE;
  if (OnCmdMsg(id)) return TRUE;
  return CWnd::OnCommand(id);
}

void CFrameWnd::OnNcDestroy() {
  // Drops the map entry so FrameOf never returns a frame whose window is gone.
  if (m_pActiveView) Frames().frames.erase(m_pActiveView);
  m_pActiveView = nullptr;
  CWnd::OnNcDestroy();
}

// ---- templates ----

CDocTemplate::CDocTemplate(UINT resourceId, const CRuntimeClass* docClass, const CRuntimeClass* frameClass,
                           const CRuntimeClass* viewClass)
    : m_nIDResource(resourceId), m_pDocClass(docClass), m_pFrameClass(frameClass), m_pViewClass(viewClass) {
  // The newline-separated document strings are loaded once, here, and read later by GetDocString.
  appframe::LoadResourceString(resourceId, m_strDocStrings);
}

// Skips one newline for each step of the index. With "Meter\nLog", docName (index 1) gives "Log".
// An index past the last field clears the text and returns FALSE, while the last field runs to the
// end of the string.
BOOL CDocTemplate::GetDocString(std::string& text, DocStringIndex index) const {
  size_t start = 0;
  for (int i = 0; i < index; ++i) {
    start = m_strDocStrings.find('\n', start);
    if (start == std::string::npos) {
      text.clear();
      return FALSE;
    }
    ++start;
  }
  size_t end = m_strDocStrings.find('\n', start);
  text = m_strDocStrings.substr(start, end == std::string::npos ? std::string::npos : end - start);
  return TRUE;
}

CDocument* CDocTemplate::CreateNewDocument() {
  if (!m_pDocClass) return nullptr;
  auto* doc = dynamic_cast<CDocument*>(m_pDocClass->CreateObject());
  // The back pointer lets OnCloseDocument unregister the document from this template.
  if (doc) doc->m_pDocTemplate = this;
  return doc;
}

CFrameWnd* CDocTemplate::CreateNewFrame(CDocument* doc) {
  if (!m_pFrameClass) return nullptr;
  auto* frame = dynamic_cast<CFrameWnd*>(m_pFrameClass->CreateObject());
  if (!frame) return nullptr;
  // The context carries the view class and the document to LoadFrame, which makes the view and
  // attaches it.
  CCreateContext context{m_pViewClass, doc, this};
  if (!frame->LoadFrame(m_nIDResource, &context)) {
    // A frame whose window exists deletes itself when destroyed; one without is deleted here.
    if (frame->m_hWnd)
      frame->DestroyWindow();
    else
      delete frame;
    return nullptr;
  }
  return frame;
}

CSingleDocTemplate::~CSingleDocTemplate() { delete m_pOnlyDoc; }

// Keeps a single document. A new document and frame are made only when none exists; otherwise the
// existing document is reused and its first view's frame, if any, is refreshed.
CDocument* CSingleDocTemplate::OpenDocumentFile(const char* pathName, BOOL makeVisible) {
  CDocument* doc = m_pOnlyDoc;
  CFrameWnd* frame = nullptr;
  bool created = false;
  if (!doc) {
    doc = CreateNewDocument();
    if (!doc) return nullptr;
    m_pOnlyDoc = doc;
    created = true;
    frame = CreateNewFrame(doc);
    if (!frame) {
      // RemoveDocument clears m_pOnlyDoc before the delete, so the template never holds a deleted
      // document.
      RemoveDocument(doc);
      delete doc;
      return nullptr;
    }
  } else if (!doc->Views().empty()) {
    frame = FrameOf(doc->Views().front());
  }

  BOOL opened;
  if (pathName == nullptr) {
    std::string name;
    GetDocString(name, docName);
    // Falls back to "Untitled" when the document strings have no name field.
    doc->SetTitle(name.empty() ? "Untitled" : name);
    opened = doc->OnNewDocument();
  } else {
    opened = doc->OnOpenDocument(pathName);
  }
  if (!opened) {
    // Only what this call created is undone. A document that existed before stays in place even
    // when opening a file into it fails.
    if (created) {
      if (frame) frame->DestroyWindow();
      RemoveDocument(doc);
      delete doc;
    }
    return nullptr;
  }
  CWinThread* thread = AfxGetThread();
  // The first frame this template creates becomes the main window, if there is none yet.
  if (created && thread && thread->m_pMainWnd == nullptr) thread->m_pMainWnd = frame;
  if (frame) frame->InitialUpdateFrame(doc, makeVisible);
  return doc;
}

void CSingleDocTemplate::RemoveDocument(CDocument* doc) {
  if (m_pOnlyDoc == doc) m_pOnlyDoc = nullptr;
  // With the back pointer cleared, the document's own close cannot unregister it a second time.
  doc->m_pDocTemplate = nullptr;
}

void CSingleDocTemplate::CloseAllDocuments() {
  // OnCloseDocument deletes the document and, through RemoveDocument, clears m_pOnlyDoc.
  if (m_pOnlyDoc) m_pOnlyDoc->OnCloseDocument();
}
