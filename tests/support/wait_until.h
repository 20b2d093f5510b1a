// Spins the Qt event loop until a condition holds or the time is up.
#pragma once

#include <QApplication>
#include <QElapsedTimer>
#include <QTest>

namespace qttest {

template <class F>
bool WaitUntil(F condition, int timeoutMs = 10000) {
  QElapsedTimer t;
  t.start();
  while (!condition()) {
    if (t.elapsed() > timeoutMs) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    QTest::qSleep(2);
  }
  return true;
}

}  // namespace qttest
