// The tool as it starts (real skin, logic classes, bridge and session) with simulated devices
// on loopback, and helpers that drive its windows like a user.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>
#include <QString>
#include <QTest>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "appframe/windowmanager.h"
#include "sim/fleet.h"
#include "support/wait_until.h"

namespace guitest {

using qttest::WaitUntil;

// The address of device `n` of this test process (one /24 per process).
std::string DeviceAddress(int n);
// The UDP port the search of this process uses.
u16 SearchPort();

struct TestDevice {
  int n;
  qh250sim::Model model = qh250sim::Model::QH250;
  std::string password = "pw1";  // empty: the factory password
  std::function<void(qh250sim::Config&)> configure = {};  // anything else a test needs set
};

// Starts the tool once per process (search window shown) and the devices of a test.
class Tool {
 public:
  static void Start();
  static IWindowManager& Wm() { return *IWindowManager::Instance(); }
  static QWidget* Control(const char* window, const char* name);
  static QString Text(const char* window, const char* name);
  static void Click(const char* window, const char* name);
  static void SetText(const char* window, const char* name, const QString& text);
  static void SetChecked(const char* window, const char* name, bool on);
  static bool Visible(const char* window);
  // The text of the message box now up, empty when none.
  static QString MessageText();
  // Clicks a button of the message box once it is up (also inside a modal loop). The result
  // receives the text the box showed when it was answered.
  static std::shared_ptr<QString> AnswerMessageBox(const char* button);
  // The same, but the box is ended with the Escape key, pressed where its focus is.
  static std::shared_ptr<QString> EscapeMessageBox();
  // The text of the next tip box, taken while it is up (a tip runs its own modal loop, where a
  // test's wait does not look); empty until one showed.
  static std::shared_ptr<QString> WatchNextTip();
  // Closes whatever message box is up, through its OK button.
  static void DismissMessageBox();
  // Expects the message box to show `text` (within 3 s), then closes it.
  static void ExpectMessage(const QString& text);
  static void ExpectMessage(const char* utf8) { ExpectMessage(QString::fromUtf8(utf8)); }

  // The file dialog now open, or null.
  static QFileDialog* OpenFileDialog();
  // Answers it as a user does: types `path` and accepts, or cancels for an empty path. False,
  // with the dialog left open, when it did not take the path.
  static bool AnswerFileDialog(QFileDialog* dialog, const QString& path);

  // Runs a broadcast search and waits for the button to come back.
  static void Search();
  // Rows of the device list: "index|model|address|serial|version".
  static std::vector<QString> Rows();
  // Opens the login window for the listed device with that address.
  static bool OpenLogin(const std::string& address);
  static void TypeLogin(const QString& user, const QString& password);
  // Opens, types, logs in; true when the tool frame shows.
  static bool LogIn(const std::string& address, const QString& password);
  // Logs out through the exit button, declining to save the page's changes, when logged in;
  // closes the login window.
  static void LogOutQuietly();
  static bool LoggedIn();
  // Saves a picture of the window when QHC_SCREENSHOT_DIR is set.
  static void Snapshot(const char* window, const char* fileName);
  // The same of what the user sees over the search window: it, and the windows shown over it
  // (dimming, dialogs, menu) where they are.
  static void SnapshotScene(const char* fileName);
};

// The tool started, and left as the user finds it at start: no box, logged out, list empty.
class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override { Tool::Start(); }
  void TearDown() override {
    Tool::DismissMessageBox();
    Tool::LogOutQuietly();
    Tool::Click("qhctool", "ResetBtn");
  }
};

// Keyboard order of a page: the controls of `page` that Tab stops at, in the order of the layout
// (rows from top to bottom, left to right within a row), and the stops Tab actually makes from
// the first of them until it leaves the page or comes round again. Controls are named
// "objectName" or, inside a list row, "row/objectName".
std::vector<std::string> LayoutTabOrder(QWidget* page);
std::vector<std::string> TabStops(QWidget* page);

// Devices for one test, started at once and stopped with the object.
class Devices {
 public:
  Devices(std::initializer_list<TestDevice> devices);
  qh250sim::Device& operator[](size_t i) { return m_fleet[i]; }
  size_t size() const { return m_fleet.size(); }

 private:
  qh250sim::Fleet m_fleet;
};

}  // namespace guitest
