// The demo window driven through its controls, offscreen, against the
// in-process SMSC simulator on 127.0.0.1. Every wait is bounded.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDate>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QGroupBox>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QRect>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollBar>
#include <QSettings>
#include <QSpinBox>
#include <QSplitter>
#include <QStatusBar>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QStyleOptionGroupBox>
#include <QTableView>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocument>
#include <QTimer>
#include <QtEndian>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "advanced.h"
#include "hex.h"
#include "loadtest.h"
#include "smppclient/platform/platform.h"
#include "smsc_codec.h"
#include "smscsim.h"
#include "test_pki.h"
#include "usmppclientdemo.h"
#include "wait.h"

// Readable QRects in failures.
inline void PrintTo(const QRect& r, std::ostream* os) {
  *os << "QRect(" << r.x() << ", " << r.y() << ", " << r.width() << ", "
      << r.height() << ")";
}

namespace {

using smpp::test::Pump;
using smpp::test::Span;
using smpp::test::ToHex;
using smpp::test::WaitUntil;

// SMPP command_id values that the recorded PDUs are filtered by. A response carries the same id
// with the top bit set, as TRefusingSmsc builds it.
constexpr quint32 kBindReceiver = 0x00000001;
constexpr quint32 kBindTransmitter = 0x00000002;
constexpr quint32 kSubmitSm = 0x00000004;
constexpr quint32 kUnbind = 0x00000006;
constexpr quint32 kDataSm = 0x00000103;

// One PDU as the simulator reported it. `session` tells the two links apart, and `bytes` is the
// whole PDU, header included.
struct TPduSeen {
  int session = 0;
  quint32 commandId = 0;
  QByteArray bytes;
};

// Each UTF-16 code unit becomes two bytes, high byte first. For example 'A' (U+0041) gives 00 41.
// Characters beyond the BMP pass through as their two surrogate units, because the loop walks
// char16_t units.
QByteArray Ucs2BigEndian(std::u16string_view text) {
  QByteArray out;
  for (char16_t c : text) {
    out.append(static_cast<char>(c >> 8));
    out.append(static_cast<char>(c & 0xFF));
  }
  return out;
}

// A 72 x 14 operator logo with a black frame: 130 bitmap bytes, two parts.
QString WriteLogo(const QTemporaryDir& dir) {
  // Only the top row and the left column are painted black, which gives a bitmap that is not all
  // white with the least drawing.
  QImage image(72, 14, QImage::Format_RGB32);
  image.fill(Qt::white);
  for (int x = 0; x < 72; ++x) image.setPixel(x, 0, qRgb(0, 0, 0));
  for (int y = 0; y < 14; ++y) image.setPixel(0, y, qRgb(0, 0, 0));
  const QString file = dir.filePath("logo.png");
  // A failed save is only a non-fatal expectation, so the path is still returned and the later
  // checks on the picture show the failure.
  EXPECT_TRUE(image.save(file));
  return file;
}

class DemoWindow : public testing::Test {
 protected:
  // Every case gets its own simulator on a free port and a fresh window. The window's dialogs are
  // replaced by lambdas, so nothing modal ever blocks the event loop.
  void SetUp() override {
    // ReadPasswordSetting prefers this variable over the ini file, so it is cleared and the
    // password comes from DEMO_INI as the tests expect.
    qunsetenv("SMPPDEMO_PASSWORD");
    // main() has pointed QSettings at a temporary directory, so this clears only the test's own
    // store of window geometry, fields and caps.
    QSettings().clear();  // each case starts as a first run
    smscsim::TSmscOptions options;
    options.quiet = true;
    // A receipt follows each accepted submit after 50 ms, which keeps the waits for "+QUERY_RES"
    // lines short.
    options.receiptDelayMs = 50;
    sim_ = std::make_unique<smscsim::TSmscSimulator>(options);
    // listen(0) lets the system pick a free port, read back later through serverPort().
    ASSERT_TRUE(sim_->listen(0)) << sim_->errorString().toStdString();
    // The connection is kept so that load tests can disconnect it and pdus_ does not grow by every
    // submit. Its context is the simulator, so it ends when sim_ is replaced or reset.
    recorder_ = QObject::connect(
        sim_.get(), &smscsim::TSmscSimulator::pduReceived, sim_.get(),
        [this](int session, quint32 id, const QByteArray& bytes) {
          pdus_.push_back({session, id, bytes});
        });

    form_ = std::make_unique<TForm1>(nullptr, QStringLiteral(DEMO_INI));
    // Message boxes become entries in messages_, and tests count them to check that exactly one
    // error was shown.
    form_->ShowMessage = [this](const QString& text) { messages_ << text; };
    // The picture dialog returns pictureFile_ and counts its openings. An empty pictureFile_ acts
    // as a cancelled dialog.
    form_->ChoosePictureFile = [this] {
      ++dialogOpened_;
      return pictureFile_;
    };
    // This overrides whatever port the ini or the command-line defaults gave, so every bind
    // reaches this case's simulator.
    form_->edPort->setText(QString::number(sim_->serverPort()));
  }

  void TearDown() override {
    // The window goes before the simulator, so its links close against a live peer. The time scale
    // is reset because some cases shrink Disconnect's sleep to 1 % of its length.
    form_.reset();
    sim_.reset();
    smpp::platform::SetTimeScale(1.0);
  }

  // The log's lines without their time of day, which every line must have.
  QStringList Lines() {
    // Lines may still be buffered, so they are flushed before the text is read. Otherwise a wait
    // could miss a line that has already been logged.
    form_->FlushLog();
    const QString text = form_->LogText();
    QStringList lines = text.isEmpty() ? QStringList() : text.split('\n');
    // The prefix is "HH:mm:ss.zzz " with the space, 13 characters. After it comes the byte count,
    // which is empty for a line with no PDU, so "12:00:00.000  RCX: Rcx Connected." becomes " RCX:
    // Rcx Connected.".
    static const QRegularExpression time("^\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d ");
    for (QString& line : lines) {
      // The check runs on every call, polls included, so a line without its time fails the case
      // wherever it is read.
      EXPECT_TRUE(time.match(line).hasMatch()) << line.toStdString();
      line.remove(0, 13);
    }
    return lines;
  }
  // Each call rereads the whole log through Lines(). That is enough for the small logs here, and
  // it makes the result always current inside WaitUntil.
  qsizetype CountLines(const QRegularExpression& re) {
    qsizetype n = 0;
    for (const QString& line : Lines())
      if (re.match(line).hasMatch()) ++n;
    return n;
  }
  // First line in which `re` matches anywhere, or -1.
  static qsizetype IndexOf(const QStringList& lines,
                           const QRegularExpression& re) {
    // Used on a list already taken, so that several lookups see the same lines even while new ones
    // arrive.
    for (qsizetype i = 0; i < lines.size(); ++i)
      if (re.match(lines[i]).hasMatch()) return i;
    return -1;
  }
  // Returns an empty string when nothing matches. Callers test isEmpty() or let the regular
  // expression fail on it.
  QString FindLine(const QRegularExpression& re) {
    for (const QString& line : Lines())
      if (re.match(line).hasMatch()) return line;
    return {};
  }
  // The pattern is compiled once, and WaitUntil keeps polling CountLines until a line matches or
  // `ms` runs out. It returns false on timeout.
  bool WaitForLine(const QString& pattern, int ms = 5000) {
    const QRegularExpression re(pattern);
    return WaitUntil([&] { return CountLines(re) > 0; }, ms);
  }

  // Keeps the arrival order of pdus_, so [0] is the first PDU of that kind that the simulator saw.
  std::vector<TPduSeen> Pdus(quint32 commandId) const {
    std::vector<TPduSeen> out;
    for (const TPduSeen& p : pdus_)
      if (p.commandId == commandId) out.push_back(p);
    return out;
  }

  // Button2 is the Bind button. Both links must report success, and the ASSERTs make callers wrap
  // this in ASSERT_NO_FATAL_FAILURE to stop the case.
  void Bind() {
    form_->Button2->click();
    ASSERT_TRUE(WaitForLine("^\\d+ TCX : bind Tcx OK$"));
    ASSERT_TRUE(WaitForLine("^\\d+ RCX: bind Rcx OK$"));
  }

  void Choose(const QString& comboText) {
    // The combo is editable, so this sets its edit text. The window acts only on an exact item
    // text, as ComboTextIsMatchedExactly shows.
    form_->ComboBox1->setCurrentText(comboText);
  }

  // The simulator that the window binds to. Some fixtures replace it, and the replacement then has
  // no `recorder_` connection unless one is made again.
  std::unique_ptr<smscsim::TSmscSimulator> sim_;
  QMetaObject::Connection recorder_;
  // Every PDU the simulator received while `recorder_` was connected, in arrival order.
  std::vector<TPduSeen> pdus_;
  std::unique_ptr<TForm1> form_;
  // The texts passed to ShowMessage, in order.
  QStringList messages_;
  // How many times the window asked for a picture file.
  int dialogOpened_ = 0;
  // The file the fake picture dialog returns. It stays empty unless a case sets it.
  QString pictureFile_;
};

// ---------------------------------------------------------------- layout

// Where a control lies in the window, for comparing places across boxes.
QRect InForm(const QWidget* w) {
  // The widget's top-left corner is mapped into top-level window coordinates, so controls in
  // different group boxes can be compared.
  return QRect(w->mapTo(w->window(), QPoint(0, 0)), w->size());
}

TEST_F(DemoWindow, ControlsKeepTheirNamesTextsAndArrangement) {
  // A row names a control, the group box it must sit in, and its expected text. A null text skips
  // the text check.
  struct Row {
    const char* name;
    const char* parent;
    const char* text;
  };
  const Row rows[] = {
      {"edPhone", "GroupBox2", "620000001111"},
      {"edMessage", "GroupBox2", "Hello world !"},
      {"Button6", "GroupBox2", "Open picture"},
      {"ComboBox1", "GroupBox2", "Plain SMS"},
      {"Button1", "GroupBox2", "Send"},
      {"Bevel1", "GroupBox2", nullptr},
      {"Edit1", "GroupBox2", "1000"},
      {"Button4", "GroupBox2", "SUBMIT_SM"},
      {"edHost", "GroupBox1", "127.0.0.1"},
      {"edPort", "GroupBox1", nullptr},  // the simulator's port
      {"edSystemType", "GroupBox1", "tcp"},
      {"edUserID", "GroupBox1", "myuid"},
      {"edPassword", "GroupBox1", nullptr},
      {"Button2", "GroupBox1", "Bind"},
      {"Button3", "GroupBox1", "Unbind"},
      {"Label1", "GroupBox2", "Phone Num: "},
      {"Label7", "GroupBox2", "Message:"},
      {"Label8", "GroupBox2", "Test load in milisecond(s)"},
      {"Label2", "GroupBox1", "Host:"},
      {"Label3", "GroupBox1", "Port:"},
      {"Label4", "GroupBox1", "SysType:"},
      {"Label5", "GroupBox1", "User ID:"},
      {"Label6", "GroupBox1", "Password:"},
  };
  form_->show();
  ASSERT_TRUE(WaitUntil([&] { return form_->isVisible(); }));
  // Each control is found by its objectName, so a renamed control fails here with its name in the
  // trace.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto* w = form_->findChild<QWidget*>(row.name);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->parentWidget()->objectName(), row.parent);
    if (!row.text) continue;
    QString text;
    // Only one of these casts succeeds for a given widget, and the text comes from whichever kind
    // it is.
    if (auto* label = qobject_cast<QLabel*>(w)) text = label->text();
    if (auto* edit = qobject_cast<QLineEdit*>(w)) text = edit->text();
    if (auto* button = qobject_cast<QPushButton*>(w)) text = button->text();
    if (auto* combo = qobject_cast<QComboBox*>(w)) text = combo->currentText();
    EXPECT_EQ(text, row.text);
  }
  // The design's arrangement: `a` above `b`, or left of it on its row.
  const auto find = [&](const char* name) {
    return InForm(form_->findChild<QWidget*>(name));
  };
  const auto above = [&](const char* a, const char* b) {
    // QRect::bottom() is top + height - 1, so two controls that touch still count as one above the
    // other.
    EXPECT_LE(find(a).bottom(), find(b).top()) << a << " above " << b;
  };
  const auto leftOf = [&](const char* a, const char* b) {
    EXPECT_LE(find(a).right(), find(b).left()) << a << " left of " << b;
  };
  const auto sameRow = [&](const char* a, const char* b) {
    // Row centres may differ by up to 6 px, which allows for edits and buttons of different
    // heights on one line.
    EXPECT_NEAR(find(a).center().y(), find(b).center().y(), 6)
        << a << " beside " << b;
  };
  for (const auto& [a, b] : {std::pair{"Label1", "edPhone"},
                             {"edPhone", "edMessage"},
                             {"Button6", "ComboBox1"},
                             {"ComboBox1", "Button1"},
                             {"Label8", "Edit1"},
                             {"Edit1", "Button4"},
                             {"GroupBox2", "GroupBox1"},
                             {"edHost", "edPort"},
                             {"edPort", "edSystemType"},
                             {"edUserID", "edPassword"},
                             {"edPassword", "Button3"}})
    above(a, b);
  for (const auto& [a, b] : {std::pair{"Label7", "edMessage"},
                             {"edMessage", "Button1"},
                             {"Button1", "Bevel1"},
                             {"Bevel1", "Button4"},
                             {"Edit1", "spWindow"},
                             {"Button4", "btnStop"},
                             {"edHost", "edUserID"},
                             {"Button2", "Button3"},
                             {"Button3", "btnAdvanced"}}) {
    leftOf(a, b);
    // Bevel1 is checked only for its left-to-right place, not for its vertical centre.
    if (std::string_view(a) != "Bevel1" && std::string_view(b) != "Bevel1")
      sameRow(a, b);
  }
  sameRow("Label2", "edHost");
  sameRow("Label6", "edPassword");
  sameRow("edSystemType", "Button2");

  EXPECT_EQ(form_->objectName(), "Form1");
  EXPECT_EQ(form_->windowTitle(), "Smpp Client");
  EXPECT_EQ(form_->GroupBox1->title(), "Connection");
  EXPECT_EQ(form_->GroupBox2->title(), "Send Message ");
  EXPECT_FALSE(form_->Button6->isEnabled());
  EXPECT_EQ(form_->edPassword->echoMode(), QLineEdit::Password);
  EXPECT_TRUE(form_->ComboBox1->isEditable());
  QStringList items;
  for (int i = 0; i < form_->ComboBox1->count(); ++i)
    items << form_->ComboBox1->itemText(i);
  EXPECT_EQ(items, QStringList({"Plain SMS", "Flash SMS", "Unicode",
                                "Nokia Logo", "Long / Auto"}));
  // Keys typed into the log change nothing, so the log text stays empty.
  QTest::keyClicks(form_->Memo1, "typed");  // the log is read-only
  EXPECT_EQ(form_->LogText(), "");
  // Timer1 runs only during a load test (see the stop and bad-duration cases). Timer2 ticks every
  // second from the start.
  EXPECT_FALSE(form_->Timer1->isActive());
  EXPECT_TRUE(form_->Timer2->isActive());
  EXPECT_EQ(form_->Timer2->interval(), 1000);
}

// The first start opens at the default size within the screen, with the
// log, the message table, the inspector and the plot in view; what a
// larger window gains goes to the message edit, the log, the side panel.
TEST_F(DemoWindow, OpensUsableAndGrowsWhereTheReadingIs) {
  // The window may not open larger than the screen's available area, nor smaller than its minimum
  // hint. On an 800 x 600 area the 1000 x 650 default becomes 800 x 600, unless the hint is
  // larger.
  const QSize screen =
      QGuiApplication::primaryScreen()->availableGeometry().size();
  EXPECT_EQ(form_->size(), TForm1::DefaultSize().boundedTo(screen).expandedTo(
                               form_->minimumSizeHint()));
  EXPECT_EQ(TForm1::DefaultSize(), QSize(1000, 650));
  {
    // An upgrade: the small fixed window an older version kept is not
    // brought back.
    QWidget old;
    // A stored 466 x 349 geometry must be ignored, so the new window opens at the same size as the
    // fixture's.
    old.resize(466, 349);
    QSettings().setValue("window/geometry", old.saveGeometry());
    TForm1 upgraded(nullptr, QStringLiteral(DEMO_INI));
    EXPECT_EQ(upgraded.size(), form_->size());
    QSettings().remove("window/geometry");
  }
  form_->show();
  ASSERT_TRUE(WaitUntil([&] { return form_->isVisible(); }));
  // Resizes, waits until Panel1 spans the new width as a sign that the layout has run, then pumps
  // events so that nested layouts settle before the places are read.
  const auto layout = [&](QSize size) {
    form_->resize(size);
    EXPECT_TRUE(WaitUntil(
        [&] { return form_->Panel1->width() == size.width(); }, 2000));
    Pump(30);
    std::map<std::string, QRect> out;
    const QWidget* widgets[] = {form_->Memo1,     form_->Inspector,
                                form_->RatePlot,  form_->MessageTable,
                                form_->edMessage, form_->Button1,
                                form_->edHost,    form_->Panel1};
    for (const QWidget* w : widgets)
      out[w->objectName().toStdString()] = InForm(w);
    return out;
  };
  // The default size: each reading area must reach a usable minimum, and the log must start at the
  // left edge above Panel1.
  const auto small = layout({1000, 650});
  // Readable: a few dozen log rows, the inspector and the plot beside.
  EXPECT_GE(small.at("Memo1").height(), 250);
  EXPECT_GE(small.at("Memo1").width(), 400);
  EXPECT_GE(small.at("Inspector").width(), 300);
  EXPECT_GE(small.at("Inspector").height(), 100);
  EXPECT_GE(small.at("MessageTable").height(), 60);
  EXPECT_GE(small.at("RatePlot").height(), 60);
  EXPECT_GE(small.at("edMessage").width(), 300);
  EXPECT_EQ(small.at("Memo1").left(), 0);
  EXPECT_LE(small.at("Memo1").bottom(), small.at("Panel1").top());

  const auto large = layout({1400, 900});
  // The per-widget change between the two sizes. For example, a Memo1 500 px wide at 1000 and 800
  // px at 1400 grew by 300.
  const auto grew = [&](const char* name) {
    return QSize(large.at(name).width() - small.at(name).width(),
                 large.at(name).height() - small.at(name).height());
  };
  EXPECT_GE(grew("edMessage").width(), 100);
  // Most of the 400 px of extra width must go to the log and the inspector, at least 100 px each.
  EXPECT_GE(grew("Memo1").width() + grew("Inspector").width(), 350);
  EXPECT_GE(grew("Memo1").width(), 100);
  EXPECT_GE(grew("Inspector").width(), 100);
  EXPECT_GE(grew("Memo1").height(), 200);
  EXPECT_GT(grew("Inspector").height() + grew("RatePlot").height() +
                grew("MessageTable").height(),
            200);
  // The buttons and the connection's edits keep their size.
  EXPECT_EQ(grew("Button1"), QSize(0, 0));
  EXPECT_EQ(grew("Panel1").height(), 0);
}

TEST_F(DemoWindow, TabOrderRunsThroughConnectionThenSendThenLog) {
  // Only the relative order of these controls is checked. Other widgets in the focus chain are
  // skipped.
  const QStringList expected = {
      "edHost",       "edUserID",  "edPassword", "Button2", "Button3",
      "edSystemType", "edPort",    "edMessage",  "Button6", "edPhone",
      "Button1",      "ComboBox1", "Button4",    "Edit1",   "Memo1"};
  QStringList seen;
  QWidget* w = form_->edHost;
  // The focus chain is a cycle, so the walk stops once every expected name has been seen, or after
  // 500 steps when some name is never reached.
  for (int guard = 0; guard < 500 && seen.size() < expected.size(); ++guard) {
    // Only a control's first appearance is recorded, so a second pass round the cycle cannot
    // change the order.
    if (expected.contains(w->objectName()) && !seen.contains(w->objectName()))
      seen << w->objectName();
    w = w->nextInFocusChain();
  }
  EXPECT_EQ(seen, expected);
}

// ------------------------------------------------------ settings, options

TEST_F(DemoWindow, PasswordComesFromTheSettingOrTheEnvironment) {
  QTemporaryDir dir;
  const QString ini = dir.filePath("demo.ini");
  {
    QSettings settings(ini, QSettings::IniFormat);
    settings.setValue("connection/password", "abcde");
  }
  EXPECT_EQ(TForm1::ReadPasswordSetting(ini), "abcde");
  EXPECT_EQ(TForm1(nullptr, ini).edPassword->text(), "abcde");
  // A missing file gives an empty password rather than an error.
  EXPECT_EQ(TForm1::ReadPasswordSetting(dir.filePath("missing.ini")), "");

  // The environment variable wins over the file, and it also applies when the file is missing.
  qputenv("SMPPDEMO_PASSWORD", "zyxwv");
  EXPECT_EQ(TForm1::ReadPasswordSetting(ini), "zyxwv");
  EXPECT_EQ(TForm1::ReadPasswordSetting(dir.filePath("missing.ini")), "zyxwv");
  qunsetenv("SMPPDEMO_PASSWORD");

  // The file shipped beside the program holds the placeholder.
  ASSERT_TRUE(QFile::exists(DEMO_INI));
  // The shipped ini must hold a five-lowercase-letter value. The value itself is not named here.
  EXPECT_TRUE(QRegularExpression("^[a-z]{5}$")
                  .match(TForm1::ReadPasswordSetting(DEMO_INI))
                  .hasMatch());
}

TEST_F(DemoWindow, CommandLinePrefillsHostAndPort) {
  TForm1 form(nullptr, DEMO_INI);
  QString error;
  ASSERT_TRUE(ApplyCommandLine(form, {"usmppclientdemo"}, &error));
  EXPECT_EQ(form.edHost->text(), "127.0.0.1");
  EXPECT_EQ(form.edPort->text(), "1010");

  ASSERT_TRUE(ApplyCommandLine(
      form, {"usmppclientdemo", "--host", "127.0.0.9", "--port", "2775"},
      &error));
  EXPECT_EQ(form.edHost->text(), "127.0.0.9");
  EXPECT_EQ(form.edPort->text(), "2775");

  // An unknown option and an option missing its value are both refused. The first must also
  // explain itself in `error`.
  EXPECT_FALSE(ApplyCommandLine(form, {"usmppclientdemo", "--bogus"}, &error));
  EXPECT_FALSE(error.isEmpty());
  EXPECT_FALSE(ApplyCommandLine(form, {"usmppclientdemo", "--port"}, &error));
}

// A plain TEST with no fixture, so no simulator or window is made. It runs the built program as a
// child process.
TEST(DemoProgram, StartsWithItsWindowAndRefusesUnknownOptions) {
  QProcess bad;
  // The child inherits QT_QPA_PLATFORM=offscreen, which main() set in this process's environment.
  bad.start(DEMO_EXE, {"--bogus"});
  ASSERT_TRUE(bad.waitForFinished(10000));
  // Exit code 2 together with the option's name on stderr marks a refused command line.
  EXPECT_EQ(bad.exitCode(), 2);
  EXPECT_TRUE(bad.readAllStandardError().contains("bogus"));

  QProcess demo;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("QT_QPA_PLATFORM", "offscreen");
  QTemporaryDir config;  // not the user's own settings
  // XDG_CONFIG_HOME points the child's settings at a throw-away directory on platforms that honour
  // it.
  env.insert("XDG_CONFIG_HOME", config.path());
  demo.setProcessEnvironment(env);
  demo.start(DEMO_EXE, {"--host", "127.0.0.1", "--port", "2775"});
  ASSERT_TRUE(demo.waitForStarted(10000));
  // Still up after a while: it runs its loop until the window closes.
  EXPECT_FALSE(demo.waitForFinished(1500));
  EXPECT_EQ(demo.state(), QProcess::Running);
  // The program does not exit by itself, so it is killed and reaped within the case.
  demo.kill();
  EXPECT_TRUE(demo.waitForFinished(5000));
}

// ------------------------------------------------------------ bind, unbind

TEST_F(DemoWindow, BindLogsConnectAndBindOfBothLinks) {
  // A distinctive password that can then be searched for in the log and in the bind PDU.
  form_->edPassword->setText("pqrst");
  ASSERT_NO_FATAL_FAILURE(Bind());

  const QStringList lines = Lines();
  // No PDU behind these lines, so no byte count in front.
  EXPECT_TRUE(lines.contains(" RCX: Rcx Connected."));
  EXPECT_TRUE(lines.contains(" TCX : Tcx Connected."));
  // The count is the size of the bind response, whose dump follows.
  const qsizetype rcxOk =
      IndexOf(lines, QRegularExpression("RCX: bind Rcx OK$"));
  const qsizetype tcxOk =
      IndexOf(lines, QRegularExpression("TCX : bind Tcx OK$"));
  ASSERT_GE(rcxOk, 0);
  ASSERT_GE(tcxOk, 0);
  // The receiver's dump line has no count of its own. Its fourth byte is the low byte of
  // command_length, and 80 00 00 01 is bind_receiver_resp.
  const QRegularExpression rcb("^ RCB: 00 00 00 ([0-9A-F]{2}) 80 00 00 01 ");
  // The transmitter's dump line carries the count itself, and 80 00 00 02 is
  // bind_transmitter_resp.
  const QRegularExpression tcb(
      "^(\\d+) TCB : 00 00 00 ([0-9A-F]{2}) 80 00 00 02 ");
  const auto rcbMatch = rcb.match(lines.value(rcxOk + 1));
  const auto tcbMatch = tcb.match(lines.value(tcxOk + 1));
  ASSERT_TRUE(rcbMatch.hasMatch()) << lines.join('\n').toStdString();
  ASSERT_TRUE(tcbMatch.hasMatch()) << lines.join('\n').toStdString();
  // The count in front of the OK line must equal the PDU's length. For example, "21 RCX: bind Rcx
  // OK" must be followed by " RCB: 00 00 00 15 ...", where 0x15 is 21.
  EXPECT_EQ(lines[rcxOk].section(' ', 0, 0).toInt(),
            rcbMatch.captured(1).toInt(nullptr, 16));
  EXPECT_EQ(lines[tcxOk].section(' ', 0, 0), tcbMatch.captured(1));
  EXPECT_EQ(tcbMatch.captured(1).toInt(),
            tcbMatch.captured(2).toInt(nullptr, 16));

  // The edits reached the binds; the password never reaches the log.
  auto binds = Pdus(kBindReceiver);
  ASSERT_EQ(binds.size(), 1u);
  // In a bind, system_id, password and system_type follow one another as NUL-terminated strings.
  // That is 6 + 6 + 4 = 16 bytes, and the length is given because the bytes hold NULs.
  EXPECT_TRUE(binds[0].bytes.contains(QByteArray("myuid\0pqrst\0tcp\0", 16)));
  ASSERT_EQ(Pdus(kBindTransmitter).size(), 1u);
  // The two binds came on different sessions, so the window opens two links.
  EXPECT_NE(Pdus(kBindTransmitter)[0].session, binds[0].session);
  // The password appears in the bind PDU but in no log line, the hex dumps included.
  EXPECT_FALSE(Lines().join('\n').contains("pqrst"));
  // Both links default to 20 here. The Advanced dialog's enquire-link field sets the receiver's
  // value (7 in AdvancedMessageFieldsReachTheWireAndAreKept).
  EXPECT_EQ(form_->SmppClient1->Rcx().rcxTimerInterval, 20);
  EXPECT_EQ(form_->SmppClient1->Tcx().tcxTimerInterval, 20);
  EXPECT_TRUE(messages_.isEmpty());
}

TEST_F(DemoWindow, PortThatIsNoNumberShowsTheErrorAndConnectsNothing) {
  form_->edHost->setText("127.0.0.2");
  form_->edPort->setText("27x5");
  form_->Button2->click();
  // The port error is shown once, as a message box text. The host is copied anyway and the port
  // stays 0.
  ASSERT_EQ(messages_.size(), 1);
  EXPECT_EQ(messages_[0], "'27x5' is not a valid integer value");
  EXPECT_EQ(form_->SmppClient1->ClientInfo().Host, "127.0.0.2");
  EXPECT_EQ(form_->SmppClient1->ClientInfo().Port, 0);
  Pump(200);
  // The simulator accepted no session and the log holds no line, so nothing was attempted.
  EXPECT_EQ(sim_->counters().sessionsAccepted, 0u);
  EXPECT_TRUE(Lines().isEmpty());
}

TEST_F(DemoWindow, ConnectRefusingAChangedPortIsShownNotFatal) {
  ASSERT_NO_FATAL_FAILURE(Bind());
  // The port one above the simulator's is taken to have no listener. The refused connect is shown
  // as a message.
  form_->edPort->setText(QString::number(sim_->serverPort() + 1));
  form_->Button2->click();
  ASSERT_EQ(messages_.size(), 1);
  EXPECT_FALSE(messages_[0].isEmpty());
  // The open links carry on.
  form_->Button1->click();
  EXPECT_TRUE(WaitForLine("TCX : \\+SUBMIT OK ID : "));
}

TEST_F(DemoWindow, UnbindSendsUnbindOnBothLinksAndClosesThem) {
  // With the scale at 0.01, Disconnect's 2000 ms sleep becomes about 20 ms, well within the 3000
  // ms wait.
  smpp::platform::SetTimeScale(0.01);  // Disconnect's 2000 ms sleep
  ASSERT_NO_FATAL_FAILURE(Bind());
  const qsizetype before = Lines().size();
  form_->Button3->click();
  ASSERT_TRUE(WaitUntil([&] { return sim_->sessionCount() == 0; }, 3000));
  const auto unbinds = Pdus(kUnbind);
  // One unbind per link, each on its own session.
  ASSERT_EQ(unbinds.size(), 2u);
  EXPECT_NE(unbinds[0].session, unbinds[1].session);
  EXPECT_EQ(Lines().size(), before);  // Disconnect reports nothing
}

TEST_F(DemoWindow, DestroyingTheWindowClosesTheLinksWithoutUnbind) {
  ASSERT_NO_FATAL_FAILURE(Bind());
  // Destroying the window drops both sessions, and the simulator counts no unbind.
  form_.reset();
  ASSERT_TRUE(WaitUntil([&] { return sim_->sessionCount() == 0; }, 3000));
  EXPECT_EQ(sim_->counters().unbindReceived, 0u);
}

// --------------------------------------------------------- text messages

struct TTextCase {
  // One kind of text message: its gtest name suffix, the combo item, and the data_coding and
  // short_message bytes expected on the wire.
  const char* name;
  const char* combo;
  uint8_t dataCoding;
  QByteArray message;
};

class DemoTextMessage : public DemoWindow,
                        public testing::WithParamInterface<TTextCase> {};

// Runs once per TTextCase: bind, choose the kind, send, then check the submit_sm and the answer
// and receipt lines.
TEST_P(DemoTextMessage, SendSubmitsAndLogsAnswerAndReceipt) {
  const TTextCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(Bind());
  Choose(c.combo);
  form_->Button1->click();

  // The first submit_sm the simulator records is checked. No other submit is sent in this case.
  ASSERT_TRUE(WaitUntil([&] { return !Pdus(kSubmitSm).empty(); }));
  // Read by the simulator's own strict parser, not the client's codec.
  const QByteArray pdu = Pdus(kSubmitSm)[0].bytes;
  smscsim::TSubmitSm submit;
  // The simulator's parser must accept the PDU with ESME_ROK, so a malformed submit fails here
  // with its hex.
  ASSERT_EQ(smscsim::ParseSubmitSm(Span(pdu), submit), smpp::ESME_ROK)
      << pdu.toHex(' ').toStdString();
  // With no Advanced settings, the source is "1234" and the destination is edPhone's default.
  EXPECT_EQ(submit.source.addr, "1234");
  EXPECT_EQ(submit.destination.addr, "620000001111");
  EXPECT_EQ(submit.validity_period, "");
  // Digits alone go as unknown (0/0), the address-type rule of every sender.
  EXPECT_EQ(submit.source.ton, 0);
  EXPECT_EQ(submit.source.npi, 0);
  EXPECT_EQ(submit.destination.ton, 0);
  EXPECT_EQ(submit.destination.npi, 0);
  EXPECT_EQ(submit.data_coding, c.dataCoding);
  // Comparing hex strings shows the differing bytes in the failure, rather than two unreadable
  // byte arrays.
  EXPECT_EQ(ToHex(Span(submit.short_message)), ToHex(Span(c.message)));

  ASSERT_TRUE(WaitForLine("^\\d+ TCX : \\+SUBMIT OK ID : \\S+$"));
  // Splitting "12 TCX : +SUBMIT OK ID : a1b2" on " : " gives "12 TCX", "+SUBMIT OK ID" and "a1b2".
  // Section 2 is the message id.
  const QString id = FindLine(QRegularExpression("TCX : \\+SUBMIT OK ID : "))
                         .section(" : ", 2);
  // The receipt line must name that same id followed by ":<digit>:". escape() keeps any special
  // characters in the id literal.
  ASSERT_TRUE(WaitForLine("^\\d+ RCX: \\+QUERY_RES " +
                          QRegularExpression::escape(id) + ":\\d:"))
      << Lines().join('\n').toStdString();
  EXPECT_EQ(sim_->counters().submitSmReceived, 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, DemoTextMessage,
    testing::Values(TTextCase{"Plain", "Plain SMS", 0, "Hello world !"},
                    TTextCase{"Flash", "Flash SMS", 0xF0, "Hello world !"},
                    TTextCase{"Unicode", "Unicode", 8,
                              Ucs2BigEndian(u"Добрый вечерок")}),
    [](const testing::TestParamInfo<TTextCase>& info) {
      // Names the instances Kinds/DemoTextMessage.SendSubmitsAndLogsAnswerAndReceipt/Plain and so
      // on.
      return std::string(info.param.name);
    });

// Any text at any length: the message API picks the encoding and splits.
TEST_F(DemoWindow, LongAutoSendsTheWholeTextInParts) {
  ASSERT_NO_FATAL_FAILURE(Bind());
  QString arrived;
  int parts = 0;
  // This connection has no context object and captures locals. It ends when TearDown destroys the
  // simulator.
  QObject::connect(sim_.get(), &smscsim::TSmscSimulator::reassembled,
                   [&](int, const QString& text, int n) {
                     arrived = text;
                     parts = n;
                   });
  // Eighteen characters, six times over, make 108 UTF-16 units. That is more than the 70 that one
  // UCS-2 message holds, so two parts are expected.
  const QString text = QString("Добрый вечер, 5 € ").repeated(6);  // UCS-2
  form_->edMessage->setText(text);
  Choose("Long / Auto");
  form_->Button1->click();
  ASSERT_TRUE(WaitUntil([&] { return parts > 0; }));
  // The simulator reassembles the parts, and the text must arrive whole and unchanged.
  EXPECT_EQ(arrived, text);
  EXPECT_EQ(parts, 2);
  ASSERT_TRUE(WaitUntil([&] {
    return CountLines(QRegularExpression("TCX : \\+SUBMIT OK ID : ")) == 2;
  }));
}

TEST_F(DemoWindow, ComboTextIsMatchedExactly) {
  ASSERT_NO_FATAL_FAILURE(Bind());
  // Wrong case, a trailing space, a lower-case logo name and an empty text each match no item. So
  // none sends, enables Button6 or opens the picture dialog.
  for (const char* typed : {"plain sms", "Plain SMS ", "nokia logo", ""}) {
    form_->ComboBox1->setEditText(typed);
    EXPECT_FALSE(form_->Button6->isEnabled()) << typed;
    form_->Button1->click();
  }
  Pump(300);
  EXPECT_EQ(sim_->counters().submitSmReceived, 0u);
  EXPECT_EQ(sim_->counters().dataSmReceived, 0u);
  EXPECT_EQ(CountLines(QRegularExpression("SUBMIT OK")), 0);
  EXPECT_EQ(dialogOpened_, 0);
}

TEST_F(DemoWindow, CaptionCountsReceiverLinkEvents) {
  EXPECT_EQ(form_->windowTitle(), "Smpp Client");
  ASSERT_NO_FATAL_FAILURE(Bind());
  // Connect and bind answer: two receiver-link events so far.
  EXPECT_EQ(form_->ReceivedCount(), 2);
  // The title is not set at once, so the wait allows for more than one tick of the 1000 ms Timer2.
  ASSERT_TRUE(
      WaitUntil([&] { return form_->windowTitle() == "2 SMS receive"; }, 2500));

  form_->Button1->click();  // its receipt is one more
  ASSERT_TRUE(WaitForLine("RCX: \\+QUERY_RES "));
  EXPECT_EQ(form_->ReceivedCount(), 3);
  // `\d*` admits the connect line with its empty count, so three RCX lines. `\d+` counts only the
  // two that came from a PDU.
  EXPECT_EQ(CountLines(QRegularExpression("^\\d* RCX: ")), 3);
  EXPECT_EQ(CountLines(QRegularExpression("^\\d+ RCX: ")), 2);  // PDUs
  EXPECT_EQ(CountLines(QRegularExpression("^ RCB: ")), 3);
  EXPECT_TRUE(
      WaitUntil([&] { return form_->windowTitle() == "3 SMS receive"; }, 2500));
}

// --------------------------------------------------------------- pictures

TEST_F(DemoWindow, NokiaLogoOpensTheDialogAtOnceAndSendsItsParts) {
  QTemporaryDir dir;
  pictureFile_ = WriteLogo(dir);
  ASSERT_NO_FATAL_FAILURE(Bind());

  // Choosing the logo kind opens the picture dialog at once and loads the 72 px picture, before
  // any send.
  Choose("Nokia Logo");
  EXPECT_TRUE(form_->Button6->isEnabled());
  EXPECT_EQ(dialogOpened_, 1);
  EXPECT_EQ(form_->SmppClient1->Picture().Width(), 72);

  form_->Button1->click();
  // The logo goes as two data_sm, both on the transmitter's session.
  ASSERT_TRUE(WaitUntil([&] { return Pdus(kDataSm).size() == 2; }));
  for (const TPduSeen& p : Pdus(kDataSm))
    EXPECT_EQ(p.session, Pdus(kBindTransmitter)[0].session);
  // One transmitter-link event per data_sm_resp.
  EXPECT_TRUE(WaitUntil([&] {
    // 80 00 01 03 is data_sm_resp, one answer line per part.
    return CountLines(QRegularExpression(
               "^\\d+ TCB : 00 00 00 [0-9A-F]{2} 80 00 01 03 ")) == 2;
  }));

  // Leaving the logo kind disables Button6 without opening the dialog again.
  Choose("Flash SMS");
  EXPECT_FALSE(form_->Button6->isEnabled());
  EXPECT_EQ(dialogOpened_, 1);
}

TEST_F(DemoWindow, CancelledDialogLeavesNoPictureAndSendSendsNothing) {
  ASSERT_NO_FATAL_FAILURE(Bind());
  // An empty path stands for Cancel. No picture is loaded, and the send does nothing and shows
  // nothing.
  pictureFile_.clear();  // the user cancels
  Choose("Nokia Logo");
  EXPECT_EQ(dialogOpened_, 1);
  EXPECT_EQ(form_->SmppClient1->Picture().Height(), 0);
  form_->Button1->click();
  Pump(300);
  EXPECT_EQ(sim_->counters().dataSmReceived, 0u);
  EXPECT_TRUE(messages_.isEmpty());
}

TEST_F(DemoWindow, PictureThatCannotBeLoadedIsShownAndTheFormerOneKept) {
  QTemporaryDir dir;
  pictureFile_ = WriteLogo(dir);
  // A picture loads without a bind. The window needs no link to read a picture file.
  Choose("Nokia Logo");
  ASSERT_EQ(form_->SmppClient1->Picture().Width(), 72);

  QFile bad(dir.filePath("bad.png"));
  ASSERT_TRUE(bad.open(QIODevice::WriteOnly));
  bad.write("not a picture at all");
  bad.close();
  pictureFile_ = bad.fileName();
  form_->Button6->click();
  // An unreadable file produces one message naming it, and the 72 x 14 picture chosen before
  // stays.
  ASSERT_EQ(messages_.size(), 1);
  EXPECT_TRUE(messages_[0].contains("bad.png")) << messages_[0].toStdString();
  EXPECT_EQ(form_->SmppClient1->Picture().Width(), 72);
  EXPECT_EQ(form_->SmppClient1->Picture().Height(), 14);
}

TEST_F(DemoWindow, PictureDialogOffersEveryReadableFormat) {
  const QStringList filters = form_->OpenPictureDialog1->nameFilters();
  ASSERT_FALSE(filters.isEmpty());
  // Only the first name filter is checked, and it must list every one of these extensions.
  for (const char* format : {"png", "bmp", "jpg", "gif"})
    EXPECT_TRUE(filters[0].contains(QString("*.") + format))
        << filters[0].toStdString();
}

// -------------------------------------------------------------- load test

TEST_F(DemoWindow, LoadTestReportsTheSubmitsItMade) {
  ASSERT_NO_FATAL_FAILURE(Bind());
  // Without this, every submit of the run would also be copied into pdus_.
  QObject::disconnect(recorder_);  // no copies of every PDU during the run
  const uint64_t before = sim_->counters().submitSmReceived;

  QElapsedTimer clock;
  clock.start();
  form_->Button4->click();
  // The run has started by the time click() returns, because LoadTestRunning is already true.
  EXPECT_TRUE(form_->LoadTestRunning());
  ASSERT_TRUE(WaitUntil([&] { return !form_->LoadTestRunning(); }, 3000));
  const qint64 elapsed = clock.elapsed();

  // The report uses Edit1's default of 1000 ms and ends in a space.
  const QRegularExpression report("^Send (\\d+) in 1000 milisecond\\(s\\) $");
  const QString reportLine = FindLine(report);
  ASSERT_FALSE(reportLine.isEmpty());
  const int k = report.match(reportLine).captured(1).toInt();
  EXPECT_GT(k, 0);
  // SentCount is 0 once the run is over.
  EXPECT_EQ(form_->SentCount(), 0);

  // The first submit is not counted; every counted one went out, the last
  // perhaps after the report, and no submit follows the end.
  ASSERT_TRUE(WaitUntil(
      [&] { return sim_->counters().submitSmReceived - before >= k + 1u; },
      3000));
  // A pause after the last expected submit, so that any extra one would arrive and break the
  // equality below.
  Pump(200);
  EXPECT_EQ(sim_->counters().submitSmReceived - before, k + 1u);
  // Every line is kept: one answer line per submit.
  EXPECT_TRUE(WaitUntil(
      [&] {
        // One "+SUBMIT OK" line per submit, none dropped: k + 1 lines.
        return CountLines(QRegularExpression("TCX : \\+SUBMIT OK ID")) == k + 1;
      },
      3000));

  const QStringList lines = Lines();
  const qsizetype start = IndexOf(lines, QRegularExpression("^Start at : \\S"));
  const qsizetype end = lines.indexOf(reportLine);
  const qsizetype stop = IndexOf(lines, QRegularExpression("^Stop at : \\S"));
  EXPECT_GE(start, 0);
  EXPECT_GT(end, start);
  // "Stop at" comes right after the report, and only one run started.
  EXPECT_EQ(stop, end + 1);
  EXPECT_EQ(CountLines(QRegularExpression("^Start at")), 1);
  // Only printed, not checked: how many submits one second gave on this machine.
  std::printf(
      "[ load     ] %d counted submits in 1000 ms (%lld ms wall), "
      "%zu log lines\n",
      k, static_cast<long long>(elapsed), static_cast<size_t>(lines.size()));
}

// Window above 1: that many submits in flight, each final answer queues
// the next; the count is of accepted answers, and nothing leaves after the
// end but what was already in flight.
TEST_F(DemoWindow, PipelinedLoadTestKeepsItsWindowInFlight) {
  ASSERT_NO_FATAL_FAILURE(Bind());
  QObject::disconnect(recorder_);
  const uint64_t before = sim_->counters().submitSmReceived;
  // A window of 10 lets up to ten submits wait for answers at once.
  form_->spWindow->setValue(10);
  form_->Edit1->setText("500");
  form_->Button4->click();
  // Right after the start, the submits in flight and in the queue together stay within the window.
  EXPECT_LE(
      form_->SmppClient1->InFlightCount() + form_->SmppClient1->QueuedCount(),
      10u);
  ASSERT_TRUE(WaitUntil([&] { return !form_->LoadTestRunning(); }, 3000));

  const QRegularExpression report("^Send (\\d+) in 500 milisecond\\(s\\) $");
  const QString reportLine = FindLine(report);
  ASSERT_FALSE(reportLine.isEmpty());
  const int k = report.match(reportLine).captured(1).toInt();
  // More than one window's worth of answers in 500 ms shows that the submits overlap.
  EXPECT_GT(k, 10);
  EXPECT_EQ(form_->SmppClient1->QueuedCount(), 0u);
  ASSERT_TRUE(WaitUntil(
      [&] { return form_->SmppClient1->InFlightCount() == 0; }, 3000));
  Pump(200);
  // The count is of accepted answers, so the simulator may have received up to ten more, those
  // still in flight at the end.
  const uint64_t submitted = sim_->counters().submitSmReceived - before;
  EXPECT_GE(submitted, static_cast<uint64_t>(k));
  EXPECT_LE(submitted, static_cast<uint64_t>(k) + 10);
  // The summary names the window used.
  EXPECT_TRUE(form_->SummaryLabel->text().contains(", window 10;"))
      << form_->SummaryLabel->text().toStdString();
  form_->spWindow->setValue(1);
}

TEST_F(DemoWindow, LoadTestWithTheLinkDownReportsZero) {
  form_->Button4->click();
  EXPECT_TRUE(form_->LoadTestRunning());
  ASSERT_TRUE(WaitUntil([&] { return !form_->LoadTestRunning(); }, 3000));
  const QStringList lines = Lines();
  ASSERT_EQ(lines.size(), 4) << lines.join('\n').toStdString();
  EXPECT_TRUE(lines[0].startsWith("Start at : "));
  EXPECT_EQ(lines[1], "Send 0 in 1000 milisecond(s) ");
  EXPECT_TRUE(lines[2].startsWith("Stop at : "));
  EXPECT_TRUE(lines[3].startsWith("Load test: 0 sent in 1000 ms, 0 msg/s"))
      << lines[3].toStdString();
}

TEST_F(DemoWindow, DurationThatIsNoNumberStartsNothing) {
  ASSERT_NO_FATAL_FAILURE(Bind());
  const qsizetype before = Lines().size();
  for (const char* text : {"1s", "", "ten", "-5", "1.5"}) {
    SCOPED_TRACE(text);
    messages_.clear();
    form_->Edit1->setText(text);
    form_->Button4->click();
    ASSERT_EQ(messages_.size(), 1);
    EXPECT_TRUE(messages_[0].contains("not a valid duration"));
    EXPECT_FALSE(form_->LoadTestRunning());
    EXPECT_FALSE(form_->Timer1->isActive());
  }
  Pump(300);
  EXPECT_EQ(sim_->counters().submitSmReceived, 0u);
  EXPECT_EQ(Lines().size(), before);
}

// ------------------------------------------------ the operator's additions

// An SMSC that binds anyone and refuses every submit_sm with `status`.
class TRefusingSmsc : public QObject {
 public:
  // Listens on the loopback address at a port the system picks. Every accepted socket is parented
  // to this object, so it is deleted with it.
  explicit TRefusingSmsc(quint32 status) : status_(status) {
    server_.listen(QHostAddress::LocalHost, 0);
    connect(&server_, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket* s = server_.nextPendingConnection()) {
        s->setParent(this);
        connect(s, &QTcpSocket::readyRead, this, [this, s] { Serve(s); });
      }
    });
  }
  quint16 port() const { return server_.serverPort(); }

 private:
  static quint32 At(const QByteArray& b, int i) {
    // Reads a 32-bit big-endian header field at byte offset i.
    return qFromBigEndian<quint32>(b.constData() + i);
  }
  void Serve(QTcpSocket* s) {
    // Each socket has its own buffer, so a PDU split across reads is put back together before it
    // is answered.
    QByteArray& buf = buffers_[s];
    buf += s->readAll();
    // Handles every complete PDU in the buffer, up to 100 per read. A shorter buffer waits for the
    // next readyRead.
    for (int guard = 0; guard < 100 && buf.size() >= 16; ++guard) {
      const quint32 length = At(buf, 0);
      if (length < 16 || buf.size() < qsizetype(length)) return;
      // The header holds command_length at offset 0, command_id at 4 and sequence_number at 12.
      const quint32 id = At(buf, 4), seq = At(buf, 12);
      buf.remove(0, length);
      QByteArray body;
      quint32 status = 0;
      // A bind gets a system_id body of five bytes, a submit_sm the refusing status, and command
      // id 0x15 or unbind an empty OK answer. Anything else, responses included, is dropped
      // without a reply.
      if (id == kBindReceiver || id == kBindTransmitter)
        body = QByteArray("fake\0", 5);
      else if (id == kSubmitSm)
        status = status_;
      else if (id != 0x15 && id != kUnbind)
        continue;  // answers and the rest
      // The answer is a 16-byte header plus the body. A bind answer is 16 + 5 = 21 bytes, with
      // command_id 0x80000002 for a transmitter and the request's sequence number.
      QByteArray out(16, '\0');
      qToBigEndian<quint32>(16 + body.size(), out.data());
      // Setting the top bit turns a request id into its response id.
      qToBigEndian<quint32>(id | 0x80000000u, out.data() + 4);
      qToBigEndian<quint32>(status, out.data() + 8);
      qToBigEndian<quint32>(seq, out.data() + 12);
      s->write(out + body);
    }
  }
  QTcpServer server_;
  quint32 status_;
  std::map<QTcpSocket*, QByteArray> buffers_;
};

// A saved log without its "# " header lines.
QString SkipHeader(QString text) {
  while (text.startsWith("# ")) text.remove(0, text.indexOf('\n') + 1);
  return text;
}

// Replaces the text of an edit as a user would: select all, type.
void TypeInto(QWidget* w, const QString& text) {
  // Select all, delete, then type. The edit changes through key events, as a user's edit would.
  QTest::keyClick(w, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClick(w, Qt::Key_Backspace);
  QTest::keyClicks(w, text);
}

class DemoOperator : public DemoWindow {
 protected:
  // A fresh window, as a new run of the program, on `port`.
  void Reopen(quint16 port) {
    form_.reset();
    form_ = std::make_unique<TForm1>(nullptr, QStringLiteral(DEMO_INI));
    form_->ShowMessage = [this](const QString& text) { messages_ << text; };
    form_->ChoosePictureFile = [this] {
      ++dialogOpened_;
      return pictureFile_;
    };
    form_->edPort->setText(QString::number(port));
  }
  // A simulator wanting another password, and a fresh window on it.
  void ServeRefusingBinds() {
    // A simulator whose password differs from the ini's, so every bind is refused with
    // ESME_RINVPASWD.
    smscsim::TSmscOptions options;
    options.quiet = true;
    options.password = "other";
    // Replacing sim_ destroys the old simulator and its recorder connection. PDUs on the new one
    // are not recorded into pdus_.
    sim_ = std::make_unique<smscsim::TSmscSimulator>(options);
    ASSERT_TRUE(sim_->listen(0));
    Reopen(sim_->serverPort());
  }
  // The mark labels expose their link state and alarm flag as dynamic properties.
  QString Mark(QLabel* mark) { return mark->property("state").toString(); }
  bool Alarm(QLabel* mark) { return mark->property("alarm").toBool(); }

  // Clicks the first (or, `last`, the last) log line as shown in which
  // `re` matches.
  bool ClickLine(const QRegularExpression& re, bool last = false) {
    // Flushed first, so that rows still pending are in the view before it is searched.
    form_->FlushLog();
    TLogView* memo = form_->Memo1;
    int row = -1;
    // Matches the row's raw text, time included. With `last` the loop runs to the end and keeps
    // the final match.
    for (int r = 0; r < memo->RowCount(); ++r) {
      if (!re.match(memo->Row(r).text).hasMatch()) continue;
      row = r;
      if (!last) break;
    }
    if (row < 0) return false;
    // The view scrolls by rows, so this brings the row into view before its rectangle is taken.
    memo->verticalScrollBar()->setValue(row);
    Pump(20);
    const QRect r = memo->RowRect(row);
    // Clicks 30 px into the row, inside its text, as a user would. Success means the view's
    // current row moved there.
    QTest::mouseClick(memo->viewport(), Qt::LeftButton, {},
                      QPoint(r.left() + 30, r.center().y()));
    return memo->CurrentRow() == row;
  }
  QString CurrentLine() {
    const int row = form_->Memo1->CurrentRow();
    // An empty string when no row is current, for example after the cap dropped it.
    return row < 0 ? QString() : form_->Memo1->Row(row).text;
  }
  QString Inspected() { return form_->Inspector->toPlainText(); }
};

TEST_F(DemoOperator, LinkMarksFollowBindAndUnbindQuietly) {
  // Before any bind, both marks say Closed and neither is alarmed.
  for (QLabel* mark : {form_->RcxMark, form_->TcxMark}) {
    EXPECT_EQ(Mark(mark), "Closed");
    EXPECT_FALSE(Alarm(mark));
  }
  EXPECT_TRUE(form_->RcxMark->text().contains("Rcx Closed"));
  ASSERT_NO_FATAL_FAILURE(Bind());
  for (QLabel* mark : {form_->RcxMark, form_->TcxMark}) {
    EXPECT_EQ(Mark(mark), "Bound");
    // A bound mark shows its state in green (#009600).
    EXPECT_TRUE(mark->text().contains("#009600")) << mark->text().toStdString();
  }
  EXPECT_TRUE(form_->TcxMark->text().contains("Tcx Bound"));
  form_->Button3->click();
  // Unbind is user-initiated, so the marks close without an alarm or an alert.
  ASSERT_TRUE(WaitUntil([&] { return Mark(form_->TcxMark) == "Closed"; }));
  EXPECT_EQ(Mark(form_->RcxMark), "Closed");
  EXPECT_FALSE(Alarm(form_->RcxMark));
  EXPECT_FALSE(Alarm(form_->TcxMark));
  EXPECT_EQ(form_->Alert(), "");
  EXPECT_FALSE(form_->AlertLabel->isVisibleTo(form_.get()));
}

TEST_F(DemoOperator, LostLinkRefusedBindAndRefusedSubmitShowAtOnce) {
  // Each case causes one failure and names the alert text expected within a second, whether both
  // links turn red, and the log line for it.
  struct Case {
    const char* name;
    std::function<void()> cause;
    const char* alert;  // within a second
    bool linksAlarmed;
    const char* line;  // the log's own line for it, if any
  };
  // Declared outside the cases so that the refusing SMSC outlives its lambda and keeps serving
  // while the case is checked.
  std::unique_ptr<TRefusingSmsc> refusing;
  // The cases run in order and build on each other: the lost link ends sim_, the next case makes a
  // refusing simulator, and the last reopens the window on whatever sim_ is then.
  const Case cases[] = {
      {"link lost",
       [&] {
         ASSERT_NO_FATAL_FAILURE(Bind());
         // Destroying the simulator drops the bound links from the server side.
         sim_.reset();
       },
       "down : peer closed", true, "TCX : Tcx link lost : peer closed$"},
      {"bind refused",
       [&] {
         ASSERT_NO_FATAL_FAILURE(ServeRefusingBinds());
         form_->Button2->click();
       },
       "down : bind refused", true,
       "^\\d+ TCX : bind Tcx failed : ESME_RINVPASWD \\(0x0000000E\\)$"},
      {"submit refused",
       [&] {
         // Binds succeed against this server, but every submit_sm gets 0x58, which the expected
         // line names ESME_RTHROTTLED.
         refusing = std::make_unique<TRefusingSmsc>(0x58);
         Reopen(refusing->port());
         form_->Button2->click();
         ASSERT_TRUE(
             WaitUntil([&] { return Mark(form_->TcxMark) == "Bound"; }));
         form_->Button1->click();
       },
       "submit_sm 3 refused : ESME_RTHROTTLED", false,
       "^\\d+ TCX : -SUBMIT_SM ERROR 3 : ESME_RTHROTTLED \\(0x00000058\\)$"},
      {"sent while unbound",
       [&] {
         // After the bind-refused case, sim_ exists again. The fallback port 1 is used only if it
         // does not.
         Reopen(sim_ ? sim_->serverPort() : 1);
         // The window is fresh and unbound, so the send is refused in the window itself and no PDU
         // goes out.
         form_->Button1->click();
       },
       "Not sent: Tcx is not bound", false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The causes use ASSERT inside a lambda, and this turns such a failure into a stop of the
    // whole case.
    ASSERT_NO_FATAL_FAILURE(c.cause());
    EXPECT_TRUE(
        WaitUntil([&] { return form_->Alert().contains(c.alert); }, 1000))
        << form_->Alert().toStdString();
    EXPECT_TRUE(form_->AlertLabel->isVisibleTo(form_.get()));
    if (c.linksAlarmed) {
      EXPECT_TRUE(WaitUntil(
          [&] { return Alarm(form_->RcxMark) && Alarm(form_->TcxMark); },
          1000));
      // A lost or refused link shows Closed in red (#c80000) on the transmitter's mark.
      EXPECT_EQ(Mark(form_->TcxMark), "Closed");
      EXPECT_TRUE(form_->TcxMark->text().contains("#c80000"));
    }
    if (c.line)
      EXPECT_TRUE(WaitForLine(c.line, 1000))
          << Lines().join('\n').toStdString();
    else
      EXPECT_TRUE(Lines().isEmpty());  // a refused send writes no line
  }
}

TEST_F(DemoOperator, LogLinesCarryTheirTimeOfDayInOrder) {
  const QTime before = QTime::currentTime();
  ASSERT_NO_FATAL_FAILURE(Bind());
  form_->Button1->click();
  ASSERT_TRUE(WaitForLine("RCX: \\+QUERY_RES "));
  const QTime after = QTime::currentTime();
  // A run across midnight would make the times go backwards, so the case is skipped rather than
  // failed.
  if (after < before) GTEST_SKIP() << "midnight passed";
  form_->FlushLog();
  // Starts one millisecond before `before`, so that a first line stamped at that same millisecond
  // still passes.
  QTime last = before.addMSecs(-1);
  const QStringList raw = form_->LogText().split('\n');
  ASSERT_GE(raw.size(), 8);
  for (const QString& line : raw) {
    // The first 12 characters must parse as the time. The raw text is read, without Lines()'
    // stripping.
    const QTime t = QTime::fromString(line.left(12), "HH:mm:ss.zzz");
    ASSERT_TRUE(t.isValid()) << line.toStdString();
    // The times may not decrease from line to line, and none may lie after the last read of the
    // clock, with 1 ms of slack.
    EXPECT_GE(t, last) << line.toStdString();
    EXPECT_LE(t, after.addMSecs(1)) << line.toStdString();
    last = t;
  }
}

TEST_F(DemoOperator, LogKeepsItsCapDroppingTheOldestLines) {
  EXPECT_EQ(form_->LogCap(), 100000);
  EXPECT_TRUE(form_->lblCap->text().contains("100000"));
  // The cap is read when the window is built, so a new window is needed for 12 to take effect.
  QSettings().setValue("log/maxLines", 12);
  Reopen(sim_->serverPort());
  EXPECT_TRUE(form_->lblCap->text().contains("12"));
  ASSERT_NO_FATAL_FAILURE(Bind());
  for (int i = 0; i < 4; ++i) {
    form_->Button1->click();
    // Waits for each receipt before the next send, so the four sends do not overlap.
    ASSERT_TRUE(WaitUntil(
        [&] { return sim_->counters().receiptsSent == unsigned(i + 1); }));
  }
  ASSERT_TRUE(WaitUntil([&] {
    return CountLines(QRegularExpression("RCX: \\+QUERY_RES ")) >= 2;
  }));
  Pump(100);
  const QStringList lines = Lines();
  EXPECT_EQ(lines.size(), 12);
  // By now the oldest lines, the connect line among them, have been dropped to stay at 12.
  EXPECT_FALSE(lines.contains(" RCX: Rcx Connected."));
  // The newest line is the last receipt's dump.
  EXPECT_TRUE(lines.last().startsWith(" RCB: ")) << lines.last().toStdString();
}

// Past the cap, the filter, the inspector's line and a saved file follow the
// lines still kept.
TEST_F(DemoOperator, FullLogKeepsFilterInspectorAndSaveInStep) {
  QSettings().setValue("log/maxLines", 12);
  Reopen(sim_->serverPort());
  ASSERT_NO_FATAL_FAILURE(Bind());
  const int32_t received = form_->ReceivedCount();
  int sent = 0;
  // Each send logs four lines, the receipt's last.
  const auto send = [&] {
    form_->Button1->click();
    ++sent;
    ASSERT_TRUE(
        WaitUntil([&] { return form_->ReceivedCount() == received + sent; }));
    form_->FlushLog();
  };

  // The filter is set before the sends, and lines that arrive later are filtered as they come.
  TypeInto(form_->edFilter, "submit ok");
  for (int i = 0; i < 6; ++i) ASSERT_NO_FATAL_FAILURE(send());
  const QStringList shown = Lines();
  TypeInto(form_->edFilter, "");
  const QStringList all = Lines();
  ASSERT_EQ(all.size(), 12);
  EXPECT_EQ(shown, all.filter("SUBMIT OK", Qt::CaseInsensitive));
  // With 12 lines kept and four per send, only the last three sends remain, so three "SUBMIT OK"
  // lines.
  EXPECT_EQ(shown.size(), 3);

  // The newest send's "SUBMIT OK" line. Its message id is checked in the inspector.
  ASSERT_TRUE(ClickLine(QRegularExpression("TCX : \\+SUBMIT OK ID : "), true));
  const QString clicked = CurrentLine();
  const QString id = clicked.section(" : ", 2);
  EXPECT_TRUE(Inspected().contains("message_id: \"" + id + "\""));
  ASSERT_NO_FATAL_FAILURE(send());
  // Two more sends drop eight lines, which moves the clicked line from the newest block to row 0.
  // The selection follows it.
  ASSERT_NO_FATAL_FAILURE(send());  // the clicked line is now the oldest
  EXPECT_EQ(form_->Memo1->CurrentRow(), 0);
  EXPECT_EQ(CurrentLine(), clicked);
  // Two rows down from the answer line is that send's receipt, and the inspector shows its
  // deliver_sm with the same id.
  QTest::keyClick(form_->Memo1, Qt::Key_Down);
  QTest::keyClick(form_->Memo1, Qt::Key_Down);
  EXPECT_TRUE(CurrentLine().contains("RCX: +QUERY_RES"))
      << CurrentLine().toStdString();
  EXPECT_TRUE(Inspected().contains("deliver_sm"));
  EXPECT_TRUE(Inspected().contains(id)) << Inspected().toStdString();
  // A selection the cap has dropped is no selection: Copy copies nothing.
  form_->Memo1->SetCurrentRow(0);
  ASSERT_NO_FATAL_FAILURE(send());
  EXPECT_EQ(form_->Memo1->CurrentRow(), -1);
  QApplication::clipboard()->setText("before");
  form_->btnCopy->click();
  // With no row current, Copy leaves the clipboard as it was and says so in the status bar.
  EXPECT_EQ(QApplication::clipboard()->text(), "before");
  EXPECT_TRUE(form_->StatusBar->currentMessage().contains("nothing copied"));

  QTemporaryDir dir;
  const QString file = dir.filePath("log.txt");
  // The save dialog is replaced by a lambda returning a path in a temporary directory.
  form_->ChooseSaveFile = [&] { return file; };
  form_->btnSave->click();
  QFile saved(file);
  ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
  const QString text = SkipHeader(QString::fromUtf8(saved.readAll()));
  // After the header, the file is the kept lines, each ending in a line feed: 12 of them, the
  // dropped line not among them.
  EXPECT_EQ(text, form_->LogText() + "\n");
  EXPECT_EQ(text.count('\n'), 12);
  EXPECT_FALSE(text.contains(clicked));  // dropped above
}

TEST_F(DemoOperator, FilterClearSaveAndCopyWorkOnTheLinesShown) {
  ASSERT_NO_FATAL_FAILURE(Bind());
  form_->Button1->click();
  ASSERT_TRUE(WaitForLine("RCX: \\+QUERY_RES "));
  const qsizetype all = Lines().size();

  // The filter matches regardless of letter case, so "submit ok" matches "+SUBMIT OK ID".
  QTest::keyClicks(form_->edFilter, "submit ok");  // any letter case
  EXPECT_EQ(Lines().size(), 1);
  form_->Button1->click();  // a matching line and others arrive
  // Of the second send's lines, only its answer passes the filter, so two lines are shown.
  ASSERT_TRUE(WaitUntil([&] { return Lines().size() == 2; }));
  ASSERT_TRUE(WaitUntil([&] { return sim_->counters().receiptsSent == 2; }));
  Pump(100);
  for (const QString& line : Lines())
    EXPECT_TRUE(line.contains("+SUBMIT OK ID")) << line.toStdString();

  // Nothing selected: nothing copied, and the status bar says so.
  QApplication::clipboard()->setText("before");
  form_->btnCopy->click();
  EXPECT_EQ(QApplication::clipboard()->text(), "before");
  EXPECT_TRUE(form_->StatusBar->currentMessage().contains("nothing copied"));
  // Ctrl+A then Copy: every line shown.
  QTest::keyClick(form_->Memo1, Qt::Key_A, Qt::ControlModifier);
  form_->btnCopy->click();
  EXPECT_EQ(QApplication::clipboard()->text(), form_->LogText());
  QTemporaryDir dir;
  const QString file = dir.filePath("log.txt");
  form_->ChooseSaveFile = [&] { return file; };
  form_->btnSave->click();
  QFile saved(file);
  ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
  const QString savedText = QString::fromUtf8(saved.readAll());
  // The date first: the rows carry the time of day only.
  EXPECT_TRUE(savedText.startsWith("# Smpp Client log, saved " +
                                   QDate::currentDate().toString(Qt::ISODate)))
      << savedText.left(80).toStdString();
  EXPECT_EQ(SkipHeader(savedText), form_->LogText() + "\n");
  // An empty path means the dialog was cancelled. Nothing is written and no message is shown.
  form_->ChooseSaveFile = [] { return QString(); };  // cancelled
  form_->btnSave->click();
  form_->ChooseSaveFile = [&] { return dir.filePath("no/such/dir/log.txt"); };
  // A directory that does not exist gives the one "Cannot write" message.
  form_->btnSave->click();
  ASSERT_EQ(messages_.size(), 1);
  EXPECT_TRUE(messages_[0].contains("Cannot write"))
      << messages_[0].toStdString();

  TypeInto(form_->edFilter, "");
  ASSERT_TRUE(WaitUntil([&] {
    return CountLines(QRegularExpression("RCX: \\+QUERY_RES ")) == 2;
  }));
  // Clearing the filter brings back the lines hidden meanwhile: at least the first count plus the
  // second send's four.
  EXPECT_GE(Lines().size(), all + 4);

  // A selection copies just that: the clicked line, then one more.
  ASSERT_TRUE(ClickLine(QRegularExpression("TCX : \\+SUBMIT OK ID")));
  const QString clicked = CurrentLine();
  form_->btnCopy->click();
  EXPECT_EQ(QApplication::clipboard()->text(), clicked);
  EXPECT_TRUE(clicked.contains("TCX : +SUBMIT OK ID"));
  // Shift+Down extends the selection by one row. Ctrl+C copies the two rows joined by a line feed,
  // the answer and then its dump.
  QTest::keyClick(form_->Memo1, Qt::Key_Down, Qt::ShiftModifier);
  QTest::keyClick(form_->Memo1, Qt::Key_C, Qt::ControlModifier);
  const QStringList two = QApplication::clipboard()->text().split('\n');
  ASSERT_EQ(two.size(), 2);
  EXPECT_EQ(two[0], clicked);
  EXPECT_TRUE(two[1].contains(" TCB : ")) << two[1].toStdString();

  // Clear empties the log, and later lines still arrive.
  form_->btnClear->click();
  EXPECT_TRUE(Lines().isEmpty());
  form_->Button1->click();
  EXPECT_TRUE(WaitForLine("TCX : \\+SUBMIT OK ID"));
}

TEST_F(DemoOperator, SelectingADumpLineShowsItsWholePduDecoded) {
  form_->show();
  ASSERT_TRUE(WaitUntil([&] { return form_->isVisible(); }));
  ASSERT_NO_FATAL_FAILURE(Bind());
  // The splitter's second pane is open before anything is clicked.
  EXPECT_GT(form_->Splitter->sizes().value(1), 0);  // open from the start
  form_->Button1->click();
  ASSERT_TRUE(WaitForLine("RCX: \\+QUERY_RES "));
  const QString id = FindLine(QRegularExpression("TCX : \\+SUBMIT OK ID : "))
                         .section(" : ", 2);

  ASSERT_TRUE(
      ClickLine(QRegularExpression("\\d+ TCB : 00 00 00 .. 80 00 00 04")));
  EXPECT_GT(form_->Splitter->sizes().value(1), 0);
  EXPECT_TRUE(Inspected().contains("command_id: 0x80000004 submit_sm_resp"));
  EXPECT_TRUE(Inspected().contains("command_status: 0x00000000 ESME_ROK"));
  EXPECT_TRUE(Inspected().contains("message_id: \"" + id + "\""))
      << Inspected().toStdString();

  // The receipt, by its text line; the arrow key moves to its dump line.
  ASSERT_TRUE(ClickLine(QRegularExpression("RCX: \\+QUERY_RES ")));
  const QString receipt = Inspected();
  EXPECT_TRUE(receipt.contains("command_id: 0x00000005 deliver_sm"));
  EXPECT_TRUE(receipt.contains("receipted_message_id"))
      << receipt.toStdString();
  // The receipt's text line and its dump line share one PDU, so moving down leaves the inspector
  // unchanged.
  QTest::keyClick(form_->Memo1, Qt::Key_Down);
  EXPECT_TRUE(CurrentLine().contains(" RCB: "));
  EXPECT_EQ(Inspected(), receipt);

  // A PDU longer than its dump line's 150 octets is shown whole.
  const QByteArray text(160, 'x');
  // A 160-byte mobile-originated message. The dump line holds 150 octets of it, but the inspector
  // decodes all of them.
  ASSERT_EQ(sim_->sendMoNow(text.left(150) + "0123456789"), 1);
  ASSERT_TRUE(WaitForLine("RCX: \\+DELIVER "));
  // Row text starts with the time and then the count, hence `^\S+ \d+`.
  ASSERT_TRUE(ClickLine(QRegularExpression("^\\S+ \\d+ RCX: \\+DELIVER ")));
  EXPECT_TRUE(Inspected().contains("sm_length: 160"));
  EXPECT_TRUE(Inspected().contains("0123456789\""))
      << Inspected().toStdString();

  // A line no PDU came from leaves the inspector as it was.
  const QString shown = Inspected();
  // The connect line has no PDU, so selecting it keeps the last decoding.
  ASSERT_TRUE(ClickLine(QRegularExpression("RCX: Rcx Connected\\.")));
  EXPECT_EQ(Inspected(), shown);
}

// A message's own line breaks start rows of their own, without a time, each
// with the message's PDU; saved and copied, they are line feeds.
TEST_F(DemoOperator, LineBreaksInAMessageStartRowsOfTheirOwn) {
  form_->show();
  ASSERT_NO_FATAL_FAILURE(Bind());
  // Both "\r\n" and a lone "\r" start a new row.
  ASSERT_EQ(sim_->sendMoNow("first\r\nsecond\rthird"), 1);
  // The continuation rows hold only their text, with no time. The dump row after them has the time
  // and an empty count, hence two spaces before "RCB:".
  const QRegularExpression rows(
      ":first\nsecond\nthird\n\\d\\d:\\d\\d:\\d\\d\\.\\d{3}  RCB: ");
  ASSERT_TRUE(WaitUntil([&] {
    form_->FlushLog();
    return rows.match(form_->LogText()).hasMatch();
  })) << form_->LogText().toStdString();
  // A continuation row still carries the message's PDU, so clicking "second" shows the deliver_sm.
  ASSERT_TRUE(ClickLine(QRegularExpression("^second$")));
  EXPECT_TRUE(Inspected().contains("deliver_sm"));
  EXPECT_TRUE(Inspected().contains("second")) << Inspected().toStdString();
}

TEST_F(DemoOperator, LoadTestShowsProgressAndRateAndStopsOnRequest) {
  ASSERT_NO_FATAL_FAILURE(Bind());
  QObject::disconnect(recorder_);
  const uint64_t before = sim_->counters().submitSmReceived;
  // A 10-second run that the case stops early.
  TypeInto(form_->Edit1, "10000");
  EXPECT_FALSE(form_->btnStop->isEnabled());
  form_->Button4->click();
  EXPECT_TRUE(form_->btnStop->isEnabled());
  QElapsedTimer clock;
  clock.start();
  // After 0.8 s the run is part way: progress is above 0 and below its maximum, which is the
  // duration in milliseconds.
  ASSERT_TRUE(WaitUntil([&] { return clock.elapsed() >= 800; }, 2000));
  EXPECT_GT(form_->LoadProgress->value(), 0);
  EXPECT_LT(form_->LoadProgress->value(), form_->LoadProgress->maximum());
  EXPECT_EQ(form_->LoadProgress->maximum(), 10000);
  // The plot has at least two samples and the latest is above zero.
  const auto& samples = form_->RatePlot->Samples();
  ASSERT_GE(samples.size(), 2u);
  EXPECT_GT(samples.back(), 0);
  EXPECT_GT(form_->Splitter->sizes().value(1), 0);  // the plot is in view

  // Stop ends the run at once: the timer stops, the button disables and the report is written.
  form_->btnStop->click();
  EXPECT_FALSE(form_->LoadTestRunning());
  EXPECT_FALSE(form_->Timer1->isActive());
  EXPECT_FALSE(form_->btnStop->isEnabled());
  const QRegularExpression report("^Send (\\d+) in (\\d+) milisecond\\(s\\) $");
  const auto m = report.match(FindLine(report));
  ASSERT_TRUE(m.hasMatch());
  const int n = m.captured(1).toInt();
  const int ms = m.captured(2).toInt();
  EXPECT_GT(n, 0);
  // The reported time is the time actually run, at least the 0.8 s waited and short of the 10 s
  // asked.
  EXPECT_GE(ms, 800);
  EXPECT_LT(ms, 10000);

  const QRegularExpression summary(
      "^Load test: (\\d+) sent in (\\d+) ms, (\\d+) msg/s; round trip of "
      "(\\d+): median ([\\d.]+) ms, p99 ([\\d.]+) ms, max ([\\d.]+) ms$");
  const QString line = FindLine(summary);
  const auto s = summary.match(line);
  ASSERT_TRUE(s.hasMatch()) << Lines().join('\n').toStdString();
  EXPECT_EQ(s.captured(1).toInt(), n);
  EXPECT_EQ(s.captured(2).toInt(), ms);
  const double rate = s.captured(3).toDouble();
  // The rate must be within 5 % plus 2 of n * 1000 / ms. For example n = 400 and ms = 1000 give
  // 400, allowing 378 to 422.
  EXPECT_NEAR(rate, n * 1000.0 / ms, 0.05 * rate + 2);
  // The number of round trips may differ by one from the counted submits, because of the uncounted
  // first and the last answer.
  EXPECT_GE(s.captured(4).toInt(), n - 1);
  EXPECT_LE(s.captured(4).toInt(), n + 1);
  const double median = s.captured(5).toDouble(),
               p99 = s.captured(6).toDouble(), max = s.captured(7).toDouble();
  EXPECT_GT(median, 0);
  EXPECT_LE(median, p99);
  EXPECT_LE(p99, max);
  EXPECT_LT(max, 1000);
  EXPECT_EQ(form_->SummaryLabel->text(), line);

  // Nothing more goes out, and the summary stays in view as the log goes on.
  Pump(300);
  // After Stop no more submits go out. The simulator has n + 1, the first uncounted.
  EXPECT_EQ(sim_->counters().submitSmReceived - before, n + 1u);
  form_->Button1->click();
  ASSERT_TRUE(WaitUntil([&] {
    // A later send adds one answer line, but the summary label keeps the run's line.
    return CountLines(QRegularExpression("TCX : \\+SUBMIT OK ID")) == n + 2;
  }));
  EXPECT_EQ(form_->SummaryLabel->text(), line);
  // With nothing running, Stop writes no second report.
  form_->btnStop->click();  // nothing running: nothing happens
  EXPECT_EQ(CountLines(report), 1);
}

TEST_F(DemoOperator, SettingsComeBackAndThePasswordIsNeverWritten) {
  form_->show();
  TypeInto(form_->edHost, "127.0.0.7");
  TypeInto(form_->edUserID, "operator");
  TypeInto(form_->edSystemType, "smpp");
  TypeInto(form_->edPhone, "4455");
  TypeInto(form_->edMessage, "kept text");
  TypeInto(form_->Edit1, "2500");
  // A password typed in the window must not be saved, nor must the word "password" appear in the
  // stored file.
  TypeInto(form_->edPassword, "sekrit");
  Choose("Flash SMS");
  form_->resize(700, 520);
  ASSERT_TRUE(WaitUntil([&] { return form_->width() == 700; }));
  const QString port = form_->edPort->text();
  form_->close();

  const QString file = QSettings().fileName();
  // Settings go to main()'s temporary location, never to the user's own config directory.
  EXPECT_FALSE(file.startsWith(QDir::homePath() + "/.config/smppclient/"));
  QFile raw(file);
  ASSERT_TRUE(raw.open(QIODevice::ReadOnly)) << file.toStdString();
  const QByteArray stored = raw.readAll();
  EXPECT_TRUE(stored.contains("operator"));
  EXPECT_FALSE(stored.contains("sekrit"));
  EXPECT_FALSE(stored.toLower().contains("password"));

  form_.reset();
  form_ = std::make_unique<TForm1>(nullptr, QStringLiteral(DEMO_INI));
  EXPECT_EQ(form_->edHost->text(), "127.0.0.7");
  EXPECT_EQ(form_->edPort->text(), port);
  EXPECT_EQ(form_->edUserID->text(), "operator");
  EXPECT_EQ(form_->edSystemType->text(), "smpp");
  EXPECT_EQ(form_->edPhone->text(), "4455");
  EXPECT_EQ(form_->edMessage->text(), "kept text");
  EXPECT_EQ(form_->Edit1->text(), "2500");
  EXPECT_EQ(form_->ComboBox1->currentText(), "Flash SMS");
  // The window comes back at the size it was closed with.
  EXPECT_EQ(form_->size(), QSize(700, 520));
  // The password comes from where it always did.
  EXPECT_EQ(form_->edPassword->text(), TForm1::ReadPasswordSetting(DEMO_INI));

  // A logo kind comes back without opening the picture dialog at start.
  form_->ShowMessage = [this](const QString& text) { messages_ << text; };
  // The comma operator counts the opening and returns an empty path, that is, a cancelled dialog.
  form_->ChoosePictureFile = [this] { return ++dialogOpened_, QString(); };
  Choose("Nokia Logo");
  EXPECT_EQ(dialogOpened_, 1);
  form_->close();
  form_.reset();
  form_ = std::make_unique<TForm1>(nullptr, QStringLiteral(DEMO_INI));
  // The logo kind comes back with Button6 enabled, but the dialog is not opened again at start, so
  // the count stays 1.
  EXPECT_EQ(form_->ComboBox1->currentText(), "Nokia Logo");
  EXPECT_TRUE(form_->Button6->isEnabled());
  EXPECT_EQ(dialogOpened_, 1);
}

// Every control of a window at its smallest lies inside the window and
// inside its own parent; labels at least start there (their text may run
// on with a wider font than the design's).
TEST_F(DemoOperator, EveryControlStaysReachableAtTheMinimumSize) {
  form_->show();
  // A size below the minimum is clamped, so this waits until the window reaches its minimum size.
  form_->resize(100, 100);
  ASSERT_TRUE(WaitUntil([&] { return form_->size() == form_->minimumSize(); }));
  Pump(50);
  // Small enough for an 800 x 600 screen.
  EXPECT_LE(form_->minimumSize().width(), 800);
  EXPECT_LE(form_->minimumSize().height(), 600);
  int checked = 0;
  for (QWidget* w : form_->findChildren<QWidget*>()) {
    const bool label = qobject_cast<QLabel*>(w) != nullptr;
    // Only these kinds of control, and the log, are checked. Containers and decorations are
    // skipped.
    if (!qobject_cast<QPushButton*>(w) && !qobject_cast<QLineEdit*>(w) &&
        !qobject_cast<QComboBox*>(w) && !qobject_cast<QProgressBar*>(w) &&
        !qobject_cast<QAbstractSpinBox*>(w) && !label && w != form_->Memo1)
      continue;
    // Hidden controls and a combo's own line edit are skipped. The combo itself is checked.
    if (!w->isVisibleTo(form_.get()) || qobject_cast<QComboBox*>(w->parent()))
      continue;
    SCOPED_TRACE(w->objectName().toStdString());
    const QRect inForm(w->mapTo(form_.get(), QPoint(0, 0)), w->size());
    const QRect inParent = w->geometry();
    // A label's text may run on past its box, so only its top-left corner must lie inside.
    if (label) {
      EXPECT_TRUE(form_->rect().contains(inForm.topLeft()));
      EXPECT_TRUE(w->parentWidget()->rect().contains(inParent.topLeft()));
      continue;
    }
    EXPECT_TRUE(form_->rect().contains(inForm))
        << testing::PrintToString(inForm);
    EXPECT_TRUE(w->parentWidget()->rect().contains(inParent))
        << testing::PrintToString(inParent);
    EXPECT_GT(w->width(), 0);
    ++checked;
  }
  // At least 20 controls passed the full check, so the loop did not silently skip most of them.
  EXPECT_GE(checked, 20);
  EXPECT_GE(form_->Memo1->height(), 40);
}

TEST_F(DemoOperator, ComboShowsEveryItemWholeShortOfTheDivider) {
  form_->show();
  ASSERT_TRUE(WaitUntil([&] { return form_->isVisible(); }));
  QLineEdit* edit = form_->ComboBox1->lineEdit();
  for (int i = 0; i < form_->ComboBox1->count(); ++i) {
    const QString item = form_->ComboBox1->itemText(i);
    // Each item's text plus 4 px must fit the combo's line edit at its shown width.
    EXPECT_LE(edit->fontMetrics().horizontalAdvance(item) + 4, edit->width())
        << item.toStdString();
  }
  // The combo ends before the divider starts.
  EXPECT_LT(form_->ComboBox1->geometry().right(), form_->Bevel1->x());
}

TEST_F(DemoOperator, GroupBoxFramesRunAboveTheirControls) {
  form_->show();
  ASSERT_TRUE(WaitUntil([&] { return form_->isVisible(); }));
  for (QGroupBox* box : {form_->GroupBox1, form_->GroupBox2}) {
    SCOPED_TRACE(box->objectName().toStdString());
    // Builds the same style option the box paints with, so the style reports where the frame and
    // the title are drawn.
    QStyleOptionGroupBox opt;
    opt.initFrom(box);
    opt.text = box->title();
    opt.lineWidth = 1;
    opt.subControls = QStyle::SC_GroupBoxFrame | QStyle::SC_GroupBoxLabel;
    const QRect frame = box->style()->subControlRect(
        QStyle::CC_GroupBox, &opt, QStyle::SC_GroupBoxFrame, box);
    const QRect label = box->style()->subControlRect(
        QStyle::CC_GroupBox, &opt, QStyle::SC_GroupBoxLabel, box);
    ASSERT_TRUE(frame.isValid());
    for (QWidget* w : box->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
      SCOPED_TRACE(w->objectName().toStdString());
      // Each direct child lies strictly inside the frame and clear of the title.
      EXPECT_GT(w->y(), frame.top()) << testing::PrintToString(frame);
      EXPECT_LT(w->geometry().bottom(), frame.bottom());
      EXPECT_FALSE(w->geometry().intersects(label))
          << testing::PrintToString(label);
    }
  }
}

// ------------------------------------------------ sizes, marks, messages

// Every text shown that does not fit its widget, as "name: text (needs N
// px, has M)". Wrapped labels must fit word by word and be tall enough.
QStringList CutTexts(QWidget* root) {
  QStringList cut;
  for (QWidget* w : root->findChildren<QWidget*>()) {
    if (!w->isVisibleTo(root) || w->width() <= 0) continue;
    // The widget's own font and style decide the room and width of each text.
    const QFontMetrics fm = w->fontMetrics();
    QStyle* style = w->style();
    const auto check = [&](const QString& text, int room) {
      // Each line of a multi-line text is checked alone. A hit is recorded as `Send: "text" needs
      // 90 px, has 80`.
      for (const QString& line : text.split('\n')) {
        const int need = fm.horizontalAdvance(line);
        if (need > room)
          cut << QStringLiteral("%1: \"%2\" needs %3 px, has %4")
                     .arg(w->objectName(), line)
                     .arg(need)
                     .arg(room);
      }
    };
    if (auto* label = qobject_cast<QLabel*>(w)) {
      QString text = label->text();
      // Rich text is turned into plain text first, so tags are not measured.
      if (Qt::mightBeRichText(text)) {
        QTextDocument doc;
        doc.setHtml(text);
        text = doc.toPlainText();
      }
      if (text.isEmpty()) continue;
      // The room is the contents width less the margin on both sides.
      const int room = label->contentsRect().width() - 2 * label->margin();
      if (!label->wordWrap()) {
        check(text, room);
        continue;
      }
      // A wrapped label may break only between words, so each word must fit alone, and the label
      // must be as tall as its wrapped lines need.
      for (const QString& word :
           text.split(QRegularExpression("\\s+"), Qt::SkipEmptyParts))
        check(word, room);
      if (label->height() < label->heightForWidth(label->width()))
        cut << QStringLiteral("%1: %2 px tall, its lines need %3")
                   .arg(label->objectName())
                   .arg(label->height())
                   .arg(label->heightForWidth(label->width()));
    } else if (auto* button = qobject_cast<QPushButton*>(w)) {
      // A button's room is its width less the style's button margin and two frame widths. Mnemonic
      // '&'s are removed, since they are not drawn.
      const int margin =
          style->pixelMetric(QStyle::PM_ButtonMargin, nullptr, button) +
          2 * style->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, button);
      check(button->text().remove('&'), button->width() - margin);
    } else if (auto* box = qobject_cast<QCheckBox*>(w)) {
      // A check box's text starts after the indicator and the spacing.
      const int indicator =
          style->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, box) +
          style->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, nullptr, box);
      check(box->text(), box->width() - indicator);
    } else if (auto* group = qobject_cast<QGroupBox*>(w)) {
      // A group box title gets the box width less a fixed 12 px.
      check(group->title(), group->width() - 12);
    } else if (auto* combo = qobject_cast<QComboBox*>(w)) {
      // An editable combo's text is in its child line edit, which this loop checks separately.
      if (combo->isEditable()) continue;  // its line edit is checked
      QStyleOptionComboBox opt;
      opt.initFrom(combo);
      opt.currentText = combo->currentText();
      check(combo->currentText(),
            style
                ->subControlRect(QStyle::CC_ComboBox, &opt,
                                 QStyle::SC_ComboBoxEditField, combo)
                .width());
    } else if (auto* edit = qobject_cast<QLineEdit*>(w)) {
      // Password edits show dots, so only normal edits have their text measured, with 8 px of room
      // taken for the frame.
      if (edit->echoMode() == QLineEdit::Normal)
        check(edit->text(), edit->width() - 8);
    } else if (auto* bar = qobject_cast<QStatusBar*>(w)) {
      if (!bar->currentMessage().isEmpty())
        check(bar->currentMessage(), bar->width());
    }
  }
  return cut;
}

// Under the offscreen platform in the suite; under Xvfb with DejaVu by
// demo_window_xvfb. With the alerts, the summary, a retrying link and the
// status bar's copy note showing, at the smallest size and the first one.
TEST_F(DemoOperator, NoTextIsCutAtTheMinimumAndDefaultSizes) {
  // Refused binds put alerts on view and give the marks "Retrying" texts, the longest they show.
  ASSERT_NO_FATAL_FAILURE(ServeRefusingBinds());
  form_->show();
  form_->Button2->click();  // refused: both marks retry with a status
  ASSERT_TRUE(WaitUntil([&] {
    return form_->TcxMark->property("mark").toString().startsWith("Retrying");
  }));
  form_->Edit1->setText("300");
  // Even unbound, a load test writes a summary, which fills SummaryLabel.
  form_->Button4->click();  // unbound: a summary all the same
  ASSERT_TRUE(WaitUntil([&] { return !form_->LoadTestRunning(); }, 3000));
  form_->btnCopy->click();  // nothing selected: the note
  ASSERT_FALSE(form_->SummaryLabel->text().isEmpty());
  ASSERT_FALSE(form_->Alert().isEmpty());

  const QSize screen =
      QGuiApplication::primaryScreen()->availableGeometry().size();
  // The smallest size (100 x 100, clamped to the minimum) and the default size within the screen.
  for (const QSize size :
       {QSize(100, 100), TForm1::DefaultSize().boundedTo(screen)}) {
    form_->resize(size);
    ASSERT_TRUE(WaitUntil([&] {
      // The window settles at the asked size, or at the minimum where that is larger.
      return form_->size() == size.expandedTo(form_->minimumSize());
    }));
    Pump(50);
    SCOPED_TRACE(testing::PrintToString(form_->size()));
    // An empty join means no text is cut. Otherwise each cut text appears in the failure.
    EXPECT_EQ(CutTexts(form_.get()).join('\n').toStdString(), "");
    // The summary is one whole line or wrapped, never cut.
    EXPECT_TRUE(form_->SummaryLabel->isVisible());
    EXPECT_TRUE(form_->SummaryLabel->text().contains("max"));
  }
  // Unbind stops the retries before the dialog is built.
  form_->Button3->click();

  // The Advanced dialog as it opens.
  TAdvancedDialog dialog(form_->Transport, form_.get(), form_->Desktop);
  dialog.show();
  ASSERT_TRUE(WaitUntil([&] { return dialog.isVisible(); }));
  Pump(50);
  EXPECT_EQ(CutTexts(&dialog).join('\n').toStdString(), "");
}

// Bind refused: each link's mark counts its retry down with the refusing
// status, each link's alert stays; Unbind ends the retries and the marks
// say Closed.
TEST_F(DemoOperator, MarksSayRetryingWithTheStatusAndEachAlertIsKept) {
  ASSERT_NO_FATAL_FAILURE(ServeRefusingBinds());
  form_->Button2->click();
  // The mark counts down whole seconds, so any positive count matches. The retry is at most 5 s
  // away.
  const QRegularExpression retrying("^Retrying in ([1-9]\\d*) s$");
  for (QLabel* mark : {form_->RcxMark, form_->TcxMark}) {
    SCOPED_TRACE(mark->objectName().toStdString());
    ASSERT_TRUE(WaitUntil([&] {
      return retrying.match(mark->property("mark").toString()).hasMatch();
    }));
    EXPECT_LE(
        retrying.match(mark->property("mark").toString()).captured(1).toInt(),
        5);
    EXPECT_TRUE(mark->text().contains(": ESME_RINVPASWD"))
        << mark->text().toStdString();
    EXPECT_TRUE(mark->toolTip().contains("bind refused : ESME_RINVPASWD"))
        << mark->toolTip().toStdString();
    // A retrying link is still Closed. Its refusing status shows in the mark's text and tooltip.
    EXPECT_EQ(Mark(mark), "Closed");
  }
  // Each link keeps its own alert line, so both appear.
  const QStringList alerts = form_->Alert().split('\n');
  EXPECT_TRUE(alerts.contains("Rcx down : bind refused : ESME_RINVPASWD"))
      << form_->Alert().toStdString();
  EXPECT_TRUE(alerts.contains("Tcx down : bind refused : ESME_RINVPASWD"));

  smpp::platform::SetTimeScale(0.01);  // Disconnect's wait
  form_->Button3->click();
  for (QLabel* mark : {form_->RcxMark, form_->TcxMark}) {
    // Unbind ends the retries, and both marks return to Closed within 2 s.
    EXPECT_TRUE(WaitUntil(
        [&] { return mark->property("mark").toString() == "Closed"; }, 2000))
        << mark->property("mark").toString().toStdString();
  }
}

TEST_F(DemoOperator, PasswordOverEightCharactersIsRefusedNotCut) {
  struct Case {
    QLineEdit* edit;
    QString text;
    const char* said;
  };
  // SMPP's bind carries a password of at most 8 characters, a system_id of at most 15 and a
  // system_type of at most 12. One over each limit is refused with a message, not cut.
  const Case cases[] = {
      {form_->edPassword, "ninechars", "password is 9 characters"},
      {form_->edUserID, QString(16, 'u'), "system_id"},
      {form_->edSystemType, QString(13, 's'), "system type is 13"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.said);
    const QString kept = c.edit->text();
    messages_.clear();
    c.edit->setText(c.text);
    form_->Button2->click();
    ASSERT_EQ(messages_.size(), 1);
    EXPECT_TRUE(messages_[0].contains(c.said)) << messages_[0].toStdString();
    EXPECT_TRUE(messages_[0].contains("at most")) << messages_[0].toStdString();
    // The field is put back, so the next case fails only on its own field.
    c.edit->setText(kept);
  }
  Pump(200);
  // None of the refused binds opened a connection.
  EXPECT_EQ(sim_->counters().sessionsAccepted, 0u);
  // Eight is what SMPP carries: it goes whole.
  form_->edPassword->setText("eightchr");
  messages_.clear();
  form_->Button2->click();
  ASSERT_TRUE(WaitUntil([&] { return !Pdus(kBindTransmitter).empty(); }));
  // Eight characters are sent whole: "myuid\0eightchr\0" is 6 + 9 = 15 bytes.
  EXPECT_TRUE(Pdus(kBindTransmitter)[0].bytes.contains(
      QByteArray("myuid\0eightchr\0", 15)));
  EXPECT_TRUE(messages_.isEmpty());
}

// Each send is one row: its answer, message id, receipt and round trip;
// the counters follow; a row's PDUs show in the inspector.
TEST_F(DemoOperator, MessageTableTiesEachSendToItsAnswerAndReceipt) {
  form_->show();
  ASSERT_NO_FATAL_FAILURE(Bind());
  TMessageModel* model = form_->Messages;
  // One single-part send and one through the message API, each making a table row.
  for (const char* kind : {"Plain SMS", "Long / Auto"}) {
    Choose(kind);
    form_->Button1->click();
  }
  ASSERT_TRUE(WaitUntil([&] { return sim_->counters().receiptsSent == 2; }));
  ASSERT_TRUE(WaitUntil([&] {
    // Rows are filled from the log's events, so flushing is needed before the model is read.
    form_->FlushLog();
    return model->rowCount() == 2 && !model->RowAt(1)->receipt.isEmpty() &&
           !model->RowAt(0)->receipt.isEmpty();
  }));
  const QStringList ids =
      Lines().filter(QRegularExpression("TCX : \\+SUBMIT OK ID : "));
  ASSERT_EQ(ids.size(), 2);
  for (int row = 0; row < 2; ++row) {
    SCOPED_TRACE(row);
    const TMessageRow* m = model->RowAt(row);
    EXPECT_EQ(m->destination, "620000001111");
    EXPECT_EQ(m->answer, "accepted");
    // Row i matches the i-th answer line's message id, so the rows are in send order.
    EXPECT_EQ(m->messageIds, ids[row].section(" : ", 2));
    EXPECT_EQ(m->receipt, "DELIVRD");
    EXPECT_GE(m->roundTripMs, 0);
    EXPECT_GE(m->pdus.size(), 2u);  // the answer and the receipt
  }
  ASSERT_EQ(sim_->sendMoNow("hello"), 1);
  ASSERT_TRUE(WaitForLine("RCX: \\+DELIVER "));
  form_->FlushLog();
  // The counters count since the bind: two submits, two accepted, two receipts and one
  // mobile-originated message.
  EXPECT_EQ(form_->lblCounters->text(),
            "Since bind: submitted 2, accepted 2, refused 0, timed out 0, "
            "receipts 2, MO 1");

  // Selecting a row shows that message's PDUs in the inspector: the answer and the receipt with
  // its id.
  form_->MessageTable->selectRow(0);
  const QString shown = Inspected();
  EXPECT_TRUE(shown.contains("submit_sm_resp")) << shown.toStdString();
  EXPECT_TRUE(shown.contains("deliver_sm"));
  EXPECT_TRUE(shown.contains(model->RowAt(0)->messageIds));

  // A new bind starts the counts again; the rows stay.
  form_->Button2->click();
  form_->FlushLog();
  EXPECT_TRUE(form_->lblCounters->text().contains("submitted 0,"));
  EXPECT_EQ(model->rowCount(), 2);
}

TEST_F(DemoOperator, RefusedSubmitIsCountedAndShownInItsRow) {
  // Every submit is refused with 0x45. The row and the counters must show the refusal.
  TRefusingSmsc refusing(0x45);  // ESME_RSUBMITFAIL
  Reopen(refusing.port());
  form_->Button2->click();
  ASSERT_TRUE(WaitUntil([&] { return Mark(form_->TcxMark) == "Bound"; }));
  form_->Button1->click();
  ASSERT_TRUE(WaitUntil([&] {
    form_->FlushLog();
    return form_->Messages->rowCount() == 1 &&
           !form_->Messages->RowAt(0)->answer.isEmpty();
  }));
  EXPECT_EQ(form_->Messages->RowAt(0)->answer, "refused: ESME_RSUBMITFAIL");
  EXPECT_TRUE(form_->lblCounters->text().contains("accepted 0, refused 1,"))
      << form_->lblCounters->text().toStdString();
}

// The load test fills the table; the table keeps its cap as the log does.
TEST_F(DemoOperator, LoadTestFillsTheTableWithinItsCap) {
  ASSERT_NO_FATAL_FAILURE(Bind());
  QObject::disconnect(recorder_);
  // A small cap, so that both runs overflow it.
  form_->Messages->SetCap(50);
  for (int window : {1, 8}) {
    SCOPED_TRACE(window);
    form_->spWindow->setValue(window);
    form_->Edit1->setText("500");
    form_->Button4->click();
    ASSERT_TRUE(WaitUntil([&] { return !form_->LoadTestRunning(); }, 3000));
    ASSERT_TRUE(WaitUntil(
        [&] { return form_->SmppClient1->InFlightCount() == 0; }, 3000));
    Pump(100);
    form_->FlushLog();
    // The table holds exactly 50 rows after each run, the newest last.
    EXPECT_EQ(form_->Messages->rowCount(), 50);
    const TMessageRow* last = form_->Messages->RowAt(49);
    // The load test sends to this number, not to edPhone's.
    EXPECT_EQ(last->destination, "6200000002222");
    EXPECT_EQ(last->answer, "accepted");
  }
  // Together the two runs submitted more than 100 messages, more than twice the cap.
  EXPECT_GT(form_->Counters.submitted, 100);
  // The plot says what its peak is.
  EXPECT_TRUE(form_->RatePlot->Title().contains("peak 250 ms sample"));
  EXPECT_TRUE(form_->RatePlot->Title().contains("mean"));
  form_->spWindow->setValue(1);
}

// The Advanced dialog's rate cap holds either kind of load test to it.
TEST_F(DemoOperator, RateCapHoldsTheLoadTestToIt) {
  ASSERT_NO_FATAL_FAILURE(Bind());
  QObject::disconnect(recorder_);
  // Set directly on Desktop, as the Advanced dialog would set it.
  form_->Desktop.rateCap = 40;
  for (int window : {1, 4}) {
    SCOPED_TRACE(window);
    const uint64_t before = sim_->counters().submitSmReceived;
    form_->spWindow->setValue(window);
    form_->Edit1->setText("1000");
    form_->Button4->click();
    ASSERT_TRUE(WaitUntil([&] { return !form_->LoadTestRunning(); }, 3000));
    Pump(200);
    const uint64_t sent = sim_->counters().submitSmReceived - before;
    EXPECT_GE(sent, 20u);
    // A 40 per second cap over one second allows 40 submits, plus the uncounted first and those in
    // flight at the end.
    EXPECT_LE(sent, 40u + 5u);  // the first and those in flight at the end
  }
  form_->spWindow->setValue(1);
}

TEST_F(DemoOperator, HexRowsCanBeHiddenAndComeBack) {
  ASSERT_NO_FATAL_FAILURE(Bind());
  // Both dump forms: " RCB:" without a count and "<n> TCB :" with one.
  const QRegularExpression dump("^\\d* ?(RCB|TCB) ?: ");
  const qsizetype all = Lines().size();
  ASSERT_GT(CountLines(dump), 0);
  // Hiding dumps hides those already logged and those that arrive while they stay hidden.
  form_->chkDumps->click();
  EXPECT_EQ(CountLines(dump), 0);
  form_->Button1->click();
  ASSERT_TRUE(WaitForLine("RCX: \\+QUERY_RES "));
  EXPECT_EQ(CountLines(dump), 0);
  form_->chkDumps->click();
  // Shown again, every line is back, the send's four included. Hidden dumps were kept, not
  // dropped.
  EXPECT_EQ(Lines().size(), all + 4);
}

// The desktop fields: set in the Advanced dialog, on the wire, kept.
TEST_F(DemoOperator, AdvancedMessageFieldsReachTheWireAndAreKept) {
  // The dialog is filled in code and accepted by a zero-delay timer as soon as exec() starts its
  // loop. Its results go to the window as the real dialog's would.
  form_->EditTransport = [this](smpp::TTransportSettings& settings) {
    TAdvancedDialog dialog(settings, form_.get(), form_->Desktop);
    dialog.edSource->setText("MyShop");
    dialog.cbDestTon->setCurrentIndex(dialog.cbDestTon->findData(2));
    dialog.spRegistered->setValue(0x01);
    dialog.cbEncoding->setCurrentIndex(dialog.cbEncoding->findData(
        static_cast<int>(smpp::TTextEncoding::Ucs2)));
    dialog.spValidity->setValue(90);
    dialog.cbBindNpi->setCurrentIndex(dialog.cbBindNpi->findData(1));
    dialog.edAddressRange->setText("4477");
    dialog.spEnquireLink->setValue(7);
    dialog.spRateCap->setValue(300);
    QTimer::singleShot(0, &dialog, &QDialog::accept);
    if (dialog.exec() != QDialog::Accepted) return false;
    settings = dialog.Settings();
    form_->Desktop = dialog.Desktop();
    return true;
  };
  // Advanced is applied before the bind, so the bind and the submits carry its settings.
  form_->btnAdvanced->click();
  form_->edPhone->setText("+447700900123");
  ASSERT_NO_FATAL_FAILURE(Bind());
  EXPECT_EQ(form_->SmppClient1->Rcx().rcxTimerInterval, 7);
  // addr_ton 0, addr_npi 1, address_range "4477".
  const QByteArray bind = Pdus(kBindTransmitter).at(0).bytes;
  // The bind ends with addr_ton 0, addr_npi 1 and address_range "4477" NUL-terminated. That is 7
  // bytes, with the length given because of the NULs.
  EXPECT_TRUE(
      bind.endsWith(QByteArray("\x00\x01"
                               "4477\x00",
                               7)))
      << bind.toHex(' ').toStdString();

  Choose("Plain SMS");
  form_->Button1->click();
  Choose("Long / Auto");
  form_->Button1->click();
  ASSERT_TRUE(WaitUntil([&] { return Pdus(kSubmitSm).size() == 2; }));
  // Both kinds of send use the Advanced addresses. The source is typed alphanumeric (ton 5)
  // because it has letters, and the destination loses its '+'.
  for (const TPduSeen& p : Pdus(kSubmitSm)) {
    smscsim::TSubmitSm submit;
    ASSERT_EQ(smscsim::ParseSubmitSm(Span(p.bytes), submit), smpp::ESME_ROK);
    EXPECT_EQ(submit.source.addr, "MyShop");
    EXPECT_EQ(submit.source.ton, 5);  // alphanumeric, by the address
    EXPECT_EQ(submit.source.npi, 0);
    EXPECT_EQ(submit.destination.addr, "447700900123");  // no '+'
    EXPECT_EQ(submit.destination.ton, 2);                // as chosen
    EXPECT_EQ(submit.destination.npi, 1);                // by the address
  }
  // The Long / Auto submit, the second one, carries the registered delivery, encoding and validity
  // fields.
  const std::vector<TPduSeen> submits = Pdus(kSubmitSm);
  smscsim::TSubmitSm queued;
  ASSERT_EQ(smscsim::ParseSubmitSm(Span(submits[1].bytes), queued),
            smpp::ESME_ROK);
  EXPECT_EQ(queued.registered_delivery, 0x01);
  EXPECT_EQ(queued.data_coding, 8);
  // 90 minutes in SMPP's relative format YYMMDDhhmmsstnnR is 1 hour 30 minutes:
  // "000000013000000R".
  EXPECT_EQ(queued.validity_period, "000000013000000R");

  form_->close();
  // Desktop is written when the window closes and read back by the next one.
  const TDesktopSettings kept = form_->Desktop;
  Reopen(sim_->serverPort());
  EXPECT_EQ(form_->Desktop, kept);
  EXPECT_EQ(form_->Desktop.rateCap, 300);
}

// -------------------------------------------------------------- transport

// The simulator again, on `address`, over TLS with the run's certificates.
class DemoTransport : public DemoWindow {
 protected:
  // Replaces the fixture's simulator with one on `address`. With `tls` it serves the run's server
  // certificate and key.
  void Serve(const char* address, bool tls) {
    ASSERT_TRUE(pki_.ok());
    smscsim::TSmscOptions options;
    options.quiet = true;
    options.receiptDelayMs = 50;
    options.listenAddress = address;
    if (tls) {
      options.tlsCertFile = pki_.Path("server.pem");
      options.tlsKeyFile = pki_.Path("server.key");
    }
    sim_ = std::make_unique<smscsim::TSmscSimulator>(options);
    ASSERT_TRUE(sim_->listen(0)) << sim_->errorString().toStdString();
    // The new simulator needs its own recorder connection, or pdus_ would stay empty.
    QObject::connect(sim_.get(), &smscsim::TSmscSimulator::pduReceived,
                     sim_.get(),
                     [this](int session, quint32 id, const QByteArray& bytes) {
                       pdus_.push_back({session, id, bytes});
                     });
    form_->edHost->setText(address);
    form_->edPort->setText(QString::number(sim_->serverPort()));
  }
  // Sets the Advanced dialog's controls and presses its OK.
  void Advanced(bool tls, const std::string& caFile, bool transceiver) {
    // The lambda holds references to this call's arguments. It is run by btnAdvanced's click
    // before Advanced returns.
    form_->EditTransport = [&](smpp::TTransportSettings& settings) {
      TAdvancedDialog dialog(settings, form_.get());
      // The CA file edit is enabled exactly when TLS is checked, before and after the change.
      EXPECT_EQ(dialog.edCaFile->isEnabled(), dialog.chkTls->isChecked());
      dialog.chkTls->setChecked(tls);
      EXPECT_EQ(dialog.edCaFile->isEnabled(), tls);
      dialog.edCaFile->setText(QString::fromStdString(caFile));
      // Item 1 of the bind mode combo is transceiver, and item 0 is the two separate links.
      dialog.cbBindMode->setCurrentIndex(transceiver ? 1 : 0);
      QTimer::singleShot(0, &dialog, &QDialog::accept);
      if (dialog.exec() != QDialog::Accepted) return false;
      settings = dialog.Settings();
      return true;
    };
    form_->btnAdvanced->click();
  }
  smpp::test::TestPki pki_;
};

// TLS, a CA file and one transceiver link, set in the Advanced dialog, to
// the simulator on ::1 typed into the host field: bind, send, receipt and
// MO all come on the transmitter link's lines.
TEST_F(DemoTransport, TlsTransceiverOnIpv6FromTheAdvancedDialog) {
  ASSERT_NO_FATAL_FAILURE(Serve("::1", true));
  Advanced(true, pki_.Pem("ca"), true);
  EXPECT_EQ(form_->lblTransport->text(), "TLS, TRX");
  EXPECT_TRUE(form_->Transport.Tls);
  form_->Button2->click();
  ASSERT_TRUE(WaitForLine("^\\d+ TCX : bind Tcx OK$"));
  // A single bind_transceiver and no bind_receiver or bind_transmitter: one link does both jobs.
  ASSERT_EQ(Pdus(0x00000009).size(), 1u);  // bind_transceiver
  EXPECT_TRUE(Pdus(kBindReceiver).empty());
  EXPECT_TRUE(Pdus(kBindTransmitter).empty());
  form_->Button1->click();
  ASSERT_TRUE(WaitForLine("^\\d+ TCX : \\+SUBMIT OK ID : "));
  ASSERT_TRUE(WaitForLine("^\\d+ TCX : \\+QUERY_RES "));
  ASSERT_EQ(sim_->sendMoNow("hi"), 1);
  // With one link, receipts and mobile-originated messages arrive on the TCX link's lines too, and
  // no RCX line appears.
  ASSERT_TRUE(WaitForLine("^\\d+ TCX : \\+DELIVER .*:hi"));
  EXPECT_EQ(CountLines(QRegularExpression("RCX")), 0);
  EXPECT_EQ(form_->ReceivedCount(), 2);  // the receipt and the MO
  EXPECT_TRUE(messages_.isEmpty());
}

// A certificate the window cannot check says so on the link's line, and
// binds nothing; the default store does not know the run's CA.
TEST_F(DemoTransport, UntrustedCertificateIsSaidOnTheLinks) {
  ASSERT_NO_FATAL_FAILURE(Serve("127.0.0.1", true));
  // An empty CA file leaves the system's default store, which does not hold the run's CA.
  Advanced(true, "", false);
  EXPECT_EQ(form_->lblTransport->text(), "TLS");
  form_->Button2->click();
  // Each link logs a TLS failure naming the issuer, then retries in 5 s. No bind reaches the
  // simulator.
  ASSERT_TRUE(WaitForLine("^ TCX : Tcx TLS failed : .*issuer"));
  ASSERT_TRUE(WaitForLine("^ RCX: Rcx TLS failed : .*issuer"));
  ASSERT_TRUE(WaitForLine("^ TCX : Tcx try Connect in 5 sec$"));
  EXPECT_EQ(sim_->counters().binds, 0u);
  // Unbind stops the retries before TearDown.
  form_->Button3->click();
}

// The transport comes back with the other settings, and from the command
// line; a cancelled dialog changes nothing.
TEST_F(DemoTransport, SettingsAndCommandLine) {
  // A cancelled dialog leaves Transport and its label as they were.
  form_->EditTransport = [](smpp::TTransportSettings&) { return false; };
  form_->btnAdvanced->click();
  EXPECT_FALSE(form_->Transport.Tls);
  EXPECT_EQ(form_->lblTransport->text(), "");
  Advanced(true, "/etc/ssl/certs/ca-certificates.crt", true);
  form_->close();
  // The new window reads TLS, the CA file and the bind mode back from the settings.
  form_ = std::make_unique<TForm1>(nullptr, QStringLiteral(DEMO_INI));
  EXPECT_TRUE(form_->Transport.Tls);
  EXPECT_EQ(form_->Transport.CaFile, "/etc/ssl/certs/ca-certificates.crt");
  EXPECT_EQ(form_->Transport.BindMode, smpp::TBindMode::Transceiver);
  EXPECT_EQ(form_->lblTransport->text(), "TLS, TRX");

  TForm1 form(nullptr, DEMO_INI);
  // Cleared first, so that every value below can only come from the options.
  form.Transport = {};
  QString error;
  ASSERT_TRUE(
      ApplyCommandLine(form,
                       {"usmppclientdemo", "--host", "::1", "--tls",
                        "--ca-file", "ca.pem", "--bind-mode", "transceiver"},
                       &error));
  EXPECT_EQ(form.edHost->text(), "::1");
  EXPECT_TRUE(form.Transport.Tls);
  EXPECT_EQ(form.Transport.CaFile, "ca.pem");
  EXPECT_EQ(form.Transport.BindMode, smpp::TBindMode::Transceiver);
  // An unknown bind mode is refused with a message naming the two accepted values.
  EXPECT_FALSE(ApplyCommandLine(
      form, {"usmppclientdemo", "--bind-mode", "three"}, &error));
  EXPECT_EQ(error, "--bind-mode is two or transceiver");
}

// ------------------------------------------------------------- screenshot

// Not a check: with SMPPDEMO_SCREENSHOT=<file> it saves the window after a
// bind, a send, a short load test and an incoming message, with a dump line
// inspected (run under xvfb-run with QT_QPA_PLATFORM=xcb).
TEST_F(DemoWindow, Screenshot) {
  const QString file = qEnvironmentVariable("SMPPDEMO_SCREENSHOT");
  // Skipped rather than failed when no file is asked for, so a normal run passes.
  if (file.isEmpty()) GTEST_SKIP() << "SMPPDEMO_SCREENSHOT not set";
  // The screenshot shows the first start's size, whatever size earlier settings held.
  form_->resize(TForm1::DefaultSize());  // the first start's size
  form_->show();
  ASSERT_NO_FATAL_FAILURE(Bind());
  form_->Button1->click();
  ASSERT_TRUE(WaitForLine("RCX: \\+QUERY_RES "));
  QObject::disconnect(recorder_);
  form_->Edit1->setText("2000");
  form_->Button4->click();
  ASSERT_TRUE(WaitUntil([&] { return !form_->LoadTestRunning(); }, 5000));
  Pump(300);
  // After the load test, whose lines would push it past the cap.
  ASSERT_EQ(sim_->sendMoNow("Hello from the handset"), 1);
  TLogView* memo = form_->Memo1;
  // Searches from the newest row backwards, so the latest matching row is found.
  const auto last = [&](const QString& text) {
    form_->FlushLog();
    for (int row = memo->RowCount() - 1; row >= 0; --row)
      if (memo->Row(row).text.contains(text)) return row;
    return -1;
  };
  ASSERT_TRUE(WaitUntil([&] { return last("RCX: +DELIVER") >= 0; }));
  Pump(100);
  // The incoming message's dump line, chosen as a user would.
  const int row = last("RCX: +DELIVER") + 1;
  memo->ScrollToRow(row);
  Pump(50);
  const QRect r = memo->RowRect(row);
  QTest::mouseClick(memo->viewport(), Qt::LeftButton, {},
                    QPoint(r.left() + 30, r.center().y()));
  ASSERT_TRUE(form_->Inspector->toPlainText().contains("deliver_sm"));
  // The title is set on a Timer2 tick, so the wait lets it catch up before the grab.
  ASSERT_TRUE(WaitUntil(
      [&] { return form_->windowTitle().endsWith("SMS receive"); }, 2500));
  Pump(200);
  EXPECT_TRUE(form_->grab().save(file));
}

}  // namespace
