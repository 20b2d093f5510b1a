/*
 * Creates windows from registry entries, tracks the open ones by name and runs show, modal, slide
 * and close requests on them. CreateWindow reads the entry, attaches the logics, lets
 * CAppWindow::Create build the skin, and enters the window in m_windows last. The logics belong to
 * the window, which registers them with its paint manager, unhooks them in OnFinalMessage and
 * deletes them in its destructor. Closing frees the name first and destroys the window later from
 * the event loop, so a window can outlive its map entry.
 */
#include "appframe/windowmanager.h"

#include "appframe/notifyui.h"
#include "appframe/services.h"
#include "uikit/paintmanager.h"
#include "uikit/skin.h"

namespace {

const QString kRegistry = QStringLiteral("index.xml");

// An empty result stands alike for a missing service, entry or attribute, and callers treat it as
// not configured.
QString RegistryAttribute(const QString& name, const char* attribute) {
  QString value;
  if (IDocManager* docs = IDocManager::Instance()) {
    docs->GetAttribute(kRegistry, QString::fromLatin1(attribute), value, name);
  }
  return value;
}

// A window that takes no focus (the "tool" kind) is shown without being activated.
void Activate(QWidget* w) {
  if (!(w->windowFlags() & Qt::WindowDoesNotAcceptFocus)) w->activateWindow();
}

}  // namespace

// ---- CAppWindow ----

CAppWindow::CAppWindow(const QString& skinFile, int parameter, Kind kind, QWidget* parent)
    : uikit::SkinWindow(kind, parent), m_skinFile(skinFile), m_parameter(parameter) {}

CAppWindow::~CAppWindow() {
  // Deleted from the event loop (never inside a logic's own handler). A logic class that keeps
  // a process-wide pointer to itself clears it then.
  for (CNotifyUIImpl* logic : m_logics) {
    // The paint manager must drop its pointers before the logic is deleted.
    Manager()->RemoveNotifier(logic);
    Manager()->RemoveMessageFilter(logic);
    if (ILogicManager* manager = ILogicManager::Instance()) manager->Forget(logic);
    delete logic;
  }
}

void CAppWindow::AddLogic(CNotifyUIImpl* logic) {
  logic->SetPaintManager(Manager());
  m_logics.append(logic);
  if (m_created) {
    logic->SetWindowParameter(m_parameter);
    Manager()->AddMessageFilter(logic);
    Manager()->AddNotifier(logic);
  }
}

bool CAppWindow::Create() {
  for (CNotifyUIImpl* logic : m_logics) logic->SetWindowParameter(m_parameter);
  if (!LoadSkinFile(m_skinFile)) return false;
  for (CNotifyUIImpl* logic : m_logics) {
    // Second call with the same value, the first being before the skin load, so an override must
    // bear repetition.
    logic->SetWindowParameter(m_parameter);
    Manager()->AddMessageFilter(logic);
    Manager()->AddNotifier(logic);
  }
  // Set before the notification, so a logic added by a "windowcreate" handler is registered at
  // once.
  m_created = true;
  Manager()->SendNotify(Root(), uikit::event::kWindowCreate);
  return true;
}

void CAppWindow::OnDestroy() {
  // Owned windows end with their owner, each with its own "windowdestroy".
  const auto owned = findChildren<CAppWindow*>(Qt::FindDirectChildrenOnly);
  for (CAppWindow* w : owned) w->DestroyWindow(0);
  SkinWindow::OnDestroy();
  emit Destroyed(this);
}

void CAppWindow::OnFinalMessage() {
  for (CNotifyUIImpl* logic : m_logics) {
    Manager()->RemoveNotifier(logic);
    Manager()->RemoveMessageFilter(logic);
  }
}

// ---- CWindowManager ----

CWindowManager::~CWindowManager() {
  // The lambdas connected in CreateWindow capture this manager, and a window can outlive it.
  for (CAppWindow* w : m_windows) QObject::disconnect(w, nullptr, nullptr, nullptr);
}

uikit::SkinWindow::Kind CWindowManager::KindOf(const QString& style) {
  if (style == QLatin1String("child")) return uikit::SkinWindow::Kind::Child;
  if (style == QLatin1String("dialog")) return uikit::SkinWindow::Kind::Dialog;
  if (style == QLatin1String("tool")) return uikit::SkinWindow::Kind::Tool;
  // An empty or unknown style also ends up as a frame.
  return uikit::SkinWindow::Kind::Frame;
}

CAppWindow* CWindowManager::CreateFromRegistry(const QString& name, const QRect& geometry) {
  if (RegistryAttribute(name, "file").isEmpty()) return nullptr;
  const QString parent = RegistryAttribute(name, "parent");
  // The name serves as both key and registry entry; a parent that is not open becomes null, which
  // makes a child fail.
  return CreateWindow(name, name, parent, KindOf(RegistryAttribute(name, "style")), 0, geometry);
}

bool CWindowManager::ShowWindow(const QString& name) {
  if (CAppWindow* w = FindWindow(name)) {
    w->CenterWindow();
    w->show();
    w->raise();
    Activate(w);
    return true;
  }
  CAppWindow* w = CreateFromRegistry(name, QRect());
  // CreateWindow has already shown and registered a child, so it stays open despite the false; a
  // second call finds it and returns true.
  if (w == nullptr || w->WindowKind() == uikit::SkinWindow::Kind::Child) return false;
  w->CenterWindow();
  w->show();
  Activate(w);
  return true;
}

bool CWindowManager::ShowWindow(const QString& name, bool show) {
  CAppWindow* w = FindWindow(name);
  if (w == nullptr) {
    // QSize() is -1 by -1, so this rectangle is neither null nor valid: CreateWindow moves the
    // window to (0,0) but skips the resize. A plain QRect() is null and skips both.
    w = CreateFromRegistry(name, QRect(QPoint(0, 0), QSize()));
    if (w == nullptr) return false;
  }
  if (show) {
    w->show();
    w->raise();
    Activate(w);
  } else {
    w->hide();
  }
  return true;
}

bool CWindowManager::HideWindow(const QString& name) {
  CAppWindow* w = FindWindow(name);
  if (w == nullptr) {
    if (ILogger* log = ILogger::Instance()) {
      log->Log(QStringLiteral("窗口未创建\n filepath=%1 line=%2 \n")
                   .arg(QStringLiteral("..\\source\\WindowManager"))
                   .arg(162),
               4);
    }
    return false;
  }
  w->hide();
  return true;
}

bool CWindowManager::ShowModal(const QString& name, const QString& ownerName) {
  return DoModal(name, ownerName) == 1;
}

int CWindowManager::DoModal(const QString& name, const QString& ownerName) {
  if (!ShowWindow(name)) return 0;
  // Looked up again because a handler run while showing may have closed the window, which frees
  // its name at once.
  CAppWindow* w = FindWindow(name);
  if (w == nullptr) return 0;
  // Without an open owner named, the window's own parent is blocked, as a system dialog's
  // owner would be.
  QWidget* owner = ownerName.isEmpty() ? nullptr : FindWindow(ownerName);
  if (owner == nullptr && w->parentWidget() != nullptr) owner = w->parentWidget()->window();
  return w->RunModal(owner);
}

bool CWindowManager::CloseWindow(const QString& name, int result) {
  CAppWindow* w = m_windows.take(name);
  if (w != nullptr) {
    // Queued, so a handler can close its own window and DestroyWindow runs only from the event
    // loop; with w as context, Qt drops the call if w is deleted first.
    QMetaObject::invokeMethod(w, [w, result] { w->DestroyWindow(result); }, Qt::QueuedConnection);
  }
  return true;
}

CAppWindow* CWindowManager::FindWindow(const QString& name) const {
  return m_windows.value(name, nullptr);
}

bool CWindowManager::IsWindowVisible(const QString& name) const {
  CAppWindow* w = FindWindow(name);
  return w != nullptr && w->isVisible();
}

void CWindowManager::MinimizeWindow(const QString& name) {
  if (CAppWindow* w = FindWindow(name)) w->showMinimized();
}

bool CWindowManager::IsWindowMinimized(const QString& name) const {
  CAppWindow* w = FindWindow(name);
  return w != nullptr && w->isMinimized();
}

QWidget* CWindowManager::FindControl(const QString& windowName,
                                     const QString& controlName) const {
  CAppWindow* w = FindWindow(windowName);
  return w != nullptr ? w->Manager()->FindControl(controlName) : nullptr;
}

CAppWindow* CWindowManager::CreateWindow(const QString& key, const QString& registryName,
                                         const QString& parentName,
                                         uikit::SkinWindow::Kind kind, int parameter,
                                         const QRect& geometry) {
  QWidget* parent = parentName.isEmpty() ? nullptr : FindWindow(parentName);
  return CreateWindow(key, registryName, parent, kind, parameter, geometry);
}

CAppWindow* CWindowManager::CreateWindow(const QString& key, const QString& registryName,
                                         QWidget* parent, uikit::SkinWindow::Kind kind,
                                         int parameter, const QRect& geometry) {
  const QString file = RegistryAttribute(registryName, "file");
  if (file.isEmpty()) return nullptr;
  if (kind == uikit::SkinWindow::Kind::Child && parent == nullptr) return nullptr;

  auto* window = new CAppWindow(file, parameter, kind, parent);
  const QString logics = RegistryAttribute(registryName, "logic");
  if (ILogicManager* manager = ILogicManager::Instance()) {
    // Empty parts are skipped, so "A||B" gives A and B, and a class without a creator is left out.
    for (const QString& className : logics.split('|')) {
      if (className.isEmpty()) continue;
      if (CNotifyUIImpl* logic = manager->CreateLogic(className)) window->AddLogic(logic);
    }
  }
  window->setObjectName(key);
  window->setWindowTitle(key);
  // The requested place comes first: "windowcreate" handlers may still move the window.
  if (!geometry.isNull()) window->move(geometry.topLeft());
  if (!window->Create()) {
    delete window;
    return nullptr;
  }
  // Unlike the move, this follows "windowcreate", so it overrides a size set by those handlers.
  if (geometry.isValid()) window->resize(geometry.size());
  if (kind == uikit::SkinWindow::Kind::Child) window->show();

  QObject::connect(window, &CAppWindow::Destroyed, window, [this](CAppWindow* w) { Forget(w); });
  // Covers a window deleted without OnDestroy. By then only the QObject part is left, so Forget
  // may compare the pointer but not use it.
  QObject::connect(window, &QObject::destroyed, [this, window] { Forget(window); });
  // A taken key keeps its first window; the new one is returned but cannot be found by name.
  // FindWindow(key) also misses this window during "windowcreate", as the entry is made after
  // Create.
  if (!m_windows.contains(key)) m_windows.insert(key, window);
  return window;
}

void CWindowManager::Forget(CAppWindow* window) {
  for (auto it = m_windows.begin(); it != m_windows.end();) {
    // Matching the object rather than the name protects a successor: after CloseWindow("a") a new
    // "a" may be registered before the old window reports Destroyed.
    it = it.value() == window ? m_windows.erase(it) : std::next(it);
  }
}

bool CWindowManager::Slide(const QString& name, uikit::SkinWindow::Slide slide, bool show) {
  CAppWindow* w = FindWindow(name);
  return w != nullptr && w->StartSlide(slide, show);
}

bool CWindowManager::SlideFromLeft(const QString& name, bool show) {
  return Slide(name, uikit::SkinWindow::Slide::FromLeft, show);
}
bool CWindowManager::SlideFromBottom(const QString& name, bool show) {
  return Slide(name, uikit::SkinWindow::Slide::FromBottom, show);
}
bool CWindowManager::SlideFromLeftEdge(const QString& name, bool show) {
  return Slide(name, uikit::SkinWindow::Slide::FromLeftEdge, show);
}
bool CWindowManager::SlideFromTop(const QString& name, bool show) {
  return Slide(name, uikit::SkinWindow::Slide::FromTop, show);
}

bool CWindowManager::MoveToTopArea(const QString& name) {
  CAppWindow* w = FindWindow(name);
  if (w == nullptr) return false;
  w->move(0, uikit::ScaleY(100));
  // Must precede show(), which reads it, so the window appears without taking the focus. It stays
  // set for later shows.
  w->setAttribute(Qt::WA_ShowWithoutActivating);
  w->show();
  return true;
}

bool CWindowManager::BringToFront(const QString& name) {
  CAppWindow* w = FindWindow(name);
  if (w == nullptr) return false;
  // A hidden window stays hidden.
  w->raise();
  Activate(w);
  return true;
}

bool CWindowManager::ApplyCase(const QString& windowName, const QString& caseName) {
  CAppWindow* w = FindWindow(windowName);
  return w != nullptr && w->Manager()->ApplyCase(caseName);
}
