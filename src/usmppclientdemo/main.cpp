// Program entry: the demo window over one TSmppClient.
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <csignal>
#include <cstdio>

#include "smppclient/platform/codepage.h"
#include "usmppclientdemo.h"

namespace {

int g_signal_pipe[2] = {-1, -1};

void OnTerminate(int) {
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(g_signal_pipe[1], &byte, 1);
}

// SIGTERM and SIGINT close the window as the user would, so the program
// (and a script waiting on it) ends normally. The handler only writes a
// byte; the event loop does the rest.
void QuitOnTerminate(QApplication& app) {
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, g_signal_pipe) != 0) return;
  auto* notifier =
      new QSocketNotifier(g_signal_pipe[0], QSocketNotifier::Read, &app);
  QObject::connect(notifier, &QSocketNotifier::activated, &app,
                   [] { QApplication::closeAllWindows(); });
  struct sigaction action {};
  action.sa_handler = OnTerminate;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}

}  // namespace

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  QApplication::setApplicationName("usmppclientdemo");
  // Where the window keeps its settings (QSettings).
  QApplication::setOrganizationName("smppclient");
  // The window's texts, and its Cyrillic Unicode sample, are Windows-1251.
  smpp::SetAnsiCodePage("1251");

  TForm1 Form1;
  QString error;
  if (!ApplyCommandLine(Form1, QApplication::arguments(), &error)) {
    std::fprintf(stderr, "usmppclientdemo: %s\n", qPrintable(error));
    return 2;
  }
  QuitOnTerminate(app);
  Form1.show();
  // Closing the window ends the loop; Form1 then destroys SmppClient1,
  // which closes its links without unbind.
  return app.exec();
}
