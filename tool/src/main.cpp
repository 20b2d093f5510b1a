#include <QApplication>
#include <cstring>

#include "app/startup.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  StartOptions options;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--exit-after-show") == 0) options.exitAfterShow = true;
    if (std::strcmp(argv[i], "--demo") == 0) options.demo = true;
  }
  return CQhcToolApp(options).Run();
}
