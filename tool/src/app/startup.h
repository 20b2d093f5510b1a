// The program's life: one instance per user, crash dump, program folder as current
// directory, framework and skins, device library, then the search window and the event loop.
#pragma once

#include <QString>
#include <memory>

#include "uikit/skin.h"

class QLockFile;

struct StartOptions {
  bool exitAfterShow = false;  // show the first window, then end (start-up checks, benchmarks)
  bool demo = false;           // simulated devices on loopback, search on loopback only
};

class CDemoDevices;

class CQhcToolApp {
 public:
  explicit CQhcToolApp(StartOptions options);
  ~CQhcToolApp();

  // The process exit code: 0 after a normal end or when another instance runs; 1 when the
  // first window could not be shown.
  int Run();

  // "<width><one character><height>" -> scaling factors; the design size (and anything that
  // does not give two positive numbers) leaves scaling off.
  static uikit::SkinScale ParseResolution(const QString& text);
  // The lock that keeps a second instance out; null when another instance holds it.
  static std::unique_ptr<QLockFile> TakeInstanceLock(const QString& appName);
  // Bridge, skin folder and scaling from the system file, style sheet, logic classes. The
  // framework must be up.
  static void InitUI(const QString& systemFile);

 private:
  bool InitInstance();
  void ExitInstance();

  StartOptions m_options;
  std::unique_ptr<QLockFile> m_lock;
  std::unique_ptr<CDemoDevices> m_demo;
};
