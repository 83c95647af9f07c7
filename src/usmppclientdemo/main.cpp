// Program entry: the demo window over one TSmppClient.
#include <QApplication>
#include <cstdio>

#include "smppclient/platform/codepage.h"
#include "usmppclientdemo.h"

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  QApplication::setApplicationName("usmppclientdemo");
  // The window's texts, and its Cyrillic Unicode sample, are Windows-1251.
  smpp::SetAnsiCodePage("1251");

  TForm1 Form1;
  QString error;
  if (!ApplyCommandLine(Form1, QApplication::arguments(), &error)) {
    std::fprintf(stderr, "usmppclientdemo: %s\n", qPrintable(error));
    return 2;
  }
  Form1.show();
  // Closing the window ends the loop; Form1 then destroys SmppClient1,
  // which closes its links without unbind.
  return app.exec();
}
