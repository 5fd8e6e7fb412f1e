// GoogleTest main for the window tests: one QApplication for the whole run.
// CTest sets QT_QPA_PLATFORM=offscreen for the runs.

#include <gtest/gtest.h>

#include <QApplication>

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // Listing the tests (CTest's discovery at build time) needs no display.
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  QApplication app(argc, argv);
  // Each test ends its own event loops; closing a test window must not.
  QApplication::setQuitOnLastWindowClosed(false);
  return RUN_ALL_TESTS();
}
