// The document/view family: document, view, frame window and the single-document template
// that creates the three together from runtime classes.
#pragma once

#include <list>
#include <string>

#include "platform/appframe/wnd.h"

class CDocument;
class CView;
class CDocTemplate;

// Handed from CreateNewFrame to LoadFrame: the view class to create and the document that view
// attaches to.
struct CCreateContext {
  const CRuntimeClass* m_pNewViewClass = nullptr;
  CDocument* m_pCurrentDoc = nullptr;
  CDocTemplate* m_pNewDocTemplate = nullptr;
};

// Holds raw pointers to its views without owning them, and deletes itself in OnCloseDocument.
class CDocument : public CCmdTarget {
 public:
  ~CDocument() override;
  virtual BOOL OnNewDocument();
  virtual BOOL OnOpenDocument(const char* pathName);
  virtual void OnCloseDocument();
  // A hook run before a new document starts, before a file is opened into it, and when it closes.
  virtual void DeleteContents() {}
  void SetTitle(const std::string& title);
  const std::string& GetTitle() const { return m_strTitle; }
  void AddView(CView* view);
  void RemoveView(CView* view);
  const std::list<CView*>& Views() const { return m_views; }
  // Set by CreateNewDocument and cleared by RemoveDocument.
  CDocTemplate* m_pDocTemplate = nullptr;

 private:
  std::string m_strTitle;
  std::list<CView*> m_views;
};

// Deletes itself once its window's last message is handled, and on destruction leaves its
// document's view list.
class CView : public CWnd {
 public:
  ~CView() override;
  CDocument* GetDocument() const { return m_pDocument; }
  virtual void OnInitialUpdate() {}
  // Set by AddView. It is cleared by RemoveView or by the document's destructor, so it is null
  // whenever the view has no document.
  CDocument* m_pDocument = nullptr;
  const MessageMap* GetMessageMap() const override;

 protected:
  void PostNcDestroy() override { delete this; }
};

// Owns itself: PostNcDestroy deletes the frame once its window is gone.
class CFrameWnd : public CWnd {
 public:
  // Creates the window from the template's resources and its view from the context.
  virtual BOOL LoadFrame(UINT resourceId, CCreateContext* context);
  void InitialUpdateFrame(CDocument* doc, BOOL makeVisible);
  virtual void ActivateFrame(int cmdShow);
  virtual void OnUpdateFrameTitle();
  CDocument* GetActiveDocument() const { return m_pActiveView ? m_pActiveView->GetDocument() : nullptr; }
  CView* GetActiveView() const { return m_pActiveView; }
  const MessageMap* GetMessageMap() const override;

  std::string m_strTitle;  // the window title of the template string

 protected:
  LRESULT OnCloseMessage(WPARAM, LPARAM);
  BOOL OnQueryEndSession();
  LRESULT OnEndSessionMessage(WPARAM ending, LPARAM);
  BOOL OnCommand(UINT id) override;
  void OnNcDestroy() override;
  void PostNcDestroy() override { delete this; }

 private:
  // The one view LoadFrame creates. It is null before that and after OnNcDestroy.
  CView* m_pActiveView = nullptr;
};

class CDocTemplate : public CCmdTarget {
 public:
  // Positions of the newline-separated fields in the template's document string.
  enum DocStringIndex { windowTitle = 0, docName, fileNewName, filterName, filterExt, regFileTypeId, regFileTypeName };

  CDocTemplate(UINT resourceId, const CRuntimeClass* docClass, const CRuntimeClass* frameClass,
               const CRuntimeClass* viewClass);
  BOOL GetDocString(std::string& text, DocStringIndex index) const;
  virtual CDocument* OpenDocumentFile(const char* pathName, BOOL makeVisible = TRUE) = 0;
  virtual void RemoveDocument(CDocument* doc) = 0;
  virtual void CloseAllDocuments() = 0;

 protected:
  CDocument* CreateNewDocument();
  CFrameWnd* CreateNewFrame(CDocument* doc);

  UINT m_nIDResource;
  const CRuntimeClass* m_pDocClass;
  const CRuntimeClass* m_pFrameClass;
  const CRuntimeClass* m_pViewClass;
  // The template's string resource, loaded once in the constructor.
  std::string m_strDocStrings;
};

// Holds at most one document at a time and deletes it when the template itself is destroyed.
class CSingleDocTemplate : public CDocTemplate {
 public:
  using CDocTemplate::CDocTemplate;
  ~CSingleDocTemplate() override;
  CDocument* OpenDocumentFile(const char* pathName, BOOL makeVisible = TRUE) override;
  void RemoveDocument(CDocument* doc) override;
  void CloseAllDocuments() override;

 private:
  // The current document, or null after RemoveDocument or when no document has been opened.
  CDocument* m_pOnlyDoc = nullptr;
};
