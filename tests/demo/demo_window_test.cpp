// The demo window driven through its controls, offscreen, against the
// in-process SMSC simulator on 127.0.0.1. Every wait is bounded.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QRect>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "hex.h"
#include "smppclient/platform/platform.h"
#include "smsc_codec.h"
#include "smscsim.h"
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

constexpr quint32 kBindReceiver = 0x00000001;
constexpr quint32 kBindTransmitter = 0x00000002;
constexpr quint32 kSubmitSm = 0x00000004;
constexpr quint32 kUnbind = 0x00000006;
constexpr quint32 kDataSm = 0x00000103;

struct TPduSeen {
  int session = 0;
  quint32 commandId = 0;
  QByteArray bytes;
};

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
  QImage image(72, 14, QImage::Format_RGB32);
  image.fill(Qt::white);
  for (int x = 0; x < 72; ++x) image.setPixel(x, 0, qRgb(0, 0, 0));
  for (int y = 0; y < 14; ++y) image.setPixel(0, y, qRgb(0, 0, 0));
  const QString file = dir.filePath("logo.png");
  EXPECT_TRUE(image.save(file));
  return file;
}

class DemoWindow : public testing::Test {
 protected:
  void SetUp() override {
    qunsetenv("SMPPDEMO_PASSWORD");
    smscsim::TSmscOptions options;
    options.quiet = true;
    options.receiptDelayMs = 50;
    sim_ = std::make_unique<smscsim::TSmscSimulator>(options);
    ASSERT_TRUE(sim_->listen(0)) << sim_->errorString().toStdString();
    recorder_ = QObject::connect(
        sim_.get(), &smscsim::TSmscSimulator::pduReceived, sim_.get(),
        [this](int session, quint32 id, const QByteArray& bytes) {
          pdus_.push_back({session, id, bytes});
        });

    form_ = std::make_unique<TForm1>(nullptr, QStringLiteral(DEMO_INI));
    form_->ShowMessage = [this](const QString& text) { messages_ << text; };
    form_->ChoosePictureFile = [this] {
      ++dialogOpened_;
      return pictureFile_;
    };
    form_->edPort->setText(QString::number(sim_->serverPort()));
  }

  void TearDown() override {
    form_.reset();
    sim_.reset();
    smpp::platform::SetTimeScale(1.0);
  }

  QStringList Lines() {
    form_->FlushLog();
    const QString text = form_->Memo1->toPlainText();
    return text.isEmpty() ? QStringList() : text.split('\n');
  }
  qsizetype CountLines(const QRegularExpression& re) {
    qsizetype n = 0;
    for (const QString& line : Lines())
      if (re.match(line).hasMatch()) ++n;
    return n;
  }
  // First line in which `re` matches anywhere, or -1.
  static qsizetype IndexOf(const QStringList& lines,
                           const QRegularExpression& re) {
    for (qsizetype i = 0; i < lines.size(); ++i)
      if (re.match(lines[i]).hasMatch()) return i;
    return -1;
  }
  QString FindLine(const QRegularExpression& re) {
    for (const QString& line : Lines())
      if (re.match(line).hasMatch()) return line;
    return {};
  }
  bool WaitForLine(const QString& pattern, int ms = 5000) {
    const QRegularExpression re(pattern);
    return WaitUntil([&] { return CountLines(re) > 0; }, ms);
  }

  std::vector<TPduSeen> Pdus(quint32 commandId) const {
    std::vector<TPduSeen> out;
    for (const TPduSeen& p : pdus_)
      if (p.commandId == commandId) out.push_back(p);
    return out;
  }

  void Bind() {
    form_->Button2->click();
    ASSERT_TRUE(WaitForLine("^\\d+ TCX : bind Tcx OK$"));
    ASSERT_TRUE(WaitForLine("^\\d+ RCX: bind Rcx OK$"));
  }

  void Choose(const QString& comboText) {
    form_->ComboBox1->setCurrentText(comboText);
  }

  std::unique_ptr<smscsim::TSmscSimulator> sim_;
  QMetaObject::Connection recorder_;
  std::vector<TPduSeen> pdus_;
  std::unique_ptr<TForm1> form_;
  QStringList messages_;
  int dialogOpened_ = 0;
  QString pictureFile_;
};

// ---------------------------------------------------------------- layout

TEST_F(DemoWindow, ControlsCarryTheirDesignNamesTextsAndPlaces) {
  struct Row {
    const char* name;
    QRect geometry;
    const char* text;
  };
  const Row rows[] = {
      {"edPhone", {13, 33, 182, 21}, "620000001111"},
      {"edMessage", {73, 61, 121, 21}, "Hello world !"},
      {"Button6", {207, 10, 75, 22}, "Open picture"},
      {"ComboBox1", {207, 36, 73, 21}, "Plain SMS"},
      {"Button1", {207, 62, 75, 22}, "Send"},
      {"Bevel1", {304, 12, 9, 74}, nullptr},
      {"Edit1", {328, 38, 57, 21}, "1000"},
      {"Button4", {328, 64, 75, 21}, "SUBMIT_SM"},
      {"edHost", {64, 13, 121, 21}, "127.0.0.1"},
      {"edPort", {64, 41, 121, 21}, nullptr},  // the simulator's port
      {"edSystemType", {64, 68, 121, 21}, "tcp"},
      {"edUserID", {284, 12, 73, 21}, "myuid"},
      {"edPassword", {284, 38, 73, 21}, nullptr},
      {"Button2", {221, 64, 73, 25}, "Bind"},
      {"Button3", {302, 64, 75, 25}, "Unbind"},
      {"Label1", {15, 16, 62, 13}, "Phone Num: "},
      {"Label7", {13, 64, 46, 13}, "Message:"},
      {"Label8", {328, 16, 118, 13}, "Test load in milisecond(s)"},
      {"Label2", {14, 17, 25, 13}, "Host:"},
      {"Label3", {12, 43, 22, 13}, "Port:"},
      {"Label4", {11, 70, 44, 13}, "SysType:"},
      {"Label5", {232, 17, 39, 13}, "User ID:"},
      {"Label6", {223, 42, 49, 13}, "Password:"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto* w = form_->findChild<QWidget*>(row.name);
    ASSERT_NE(w, nullptr);
    if (auto* label = qobject_cast<QLabel*>(w)) {
      // Labels grow with their text; position and height are fixed.
      EXPECT_EQ(w->pos(), row.geometry.topLeft());
      EXPECT_GE(w->width(), row.geometry.width());
      EXPECT_EQ(label->text(), row.text);
      continue;
    }
    EXPECT_EQ(w->geometry(), row.geometry);
    if (!row.text) continue;
    QString text;
    if (auto* edit = qobject_cast<QLineEdit*>(w)) text = edit->text();
    if (auto* button = qobject_cast<QPushButton*>(w)) text = button->text();
    if (auto* combo = qobject_cast<QComboBox*>(w)) text = combo->currentText();
    EXPECT_EQ(text, row.text);
  }
  EXPECT_EQ(form_->objectName(), "Form1");
  EXPECT_EQ(form_->windowTitle(), "Smpp Client");
  EXPECT_EQ(form_->edPort->parentWidget(), form_->GroupBox1);
  EXPECT_EQ(form_->edPhone->parentWidget(), form_->GroupBox2);
  EXPECT_EQ(form_->GroupBox1->title(), "Connection");
  EXPECT_EQ(form_->GroupBox2->title(), "Send Message ");
  EXPECT_FALSE(form_->Button6->isEnabled());
  EXPECT_EQ(form_->edPassword->echoMode(), QLineEdit::Password);
  EXPECT_TRUE(form_->ComboBox1->isEditable());
  QStringList items;
  for (int i = 0; i < form_->ComboBox1->count(); ++i)
    items << form_->ComboBox1->itemText(i);
  EXPECT_EQ(items,
            QStringList({"Plain SMS", "Flash SMS", "Unicode", "Nokia Logo"}));
  EXPECT_TRUE(form_->Memo1->isReadOnly());
  EXPECT_FALSE(form_->Timer1->isActive());
  EXPECT_TRUE(form_->Timer2->isActive());
  EXPECT_EQ(form_->Timer2->interval(), 1000);
}

TEST_F(DemoWindow, MemoFillsTheSpaceAboveTheBottomPanel) {
  form_->show();
  ASSERT_TRUE(WaitUntil([&] { return form_->isVisible(); }));
  EXPECT_EQ(form_->Memo1->geometry(), QRect(0, 0, 466, 160));
  EXPECT_EQ(form_->Panel1->geometry(), QRect(0, 160, 466, 189));
  EXPECT_EQ(form_->GroupBox2->geometry(), QRect(1, 1, 464, 91));
  EXPECT_EQ(form_->GroupBox1->geometry(), QRect(1, 92, 464, 96));

  form_->resize(600, 500);
  ASSERT_TRUE(WaitUntil([&] { return form_->Panel1->y() == 311; }, 2000));
  EXPECT_EQ(form_->Memo1->geometry(), QRect(0, 0, 600, 311));
  EXPECT_EQ(form_->Panel1->height(), 189);
  EXPECT_EQ(form_->GroupBox2->height(), 91);
  EXPECT_EQ(form_->GroupBox1->height(), 96);
}

TEST_F(DemoWindow, TabOrderRunsThroughConnectionThenSendThenLog) {
  const QStringList expected = {
      "edHost",       "edUserID",  "edPassword", "Button2", "Button3",
      "edSystemType", "edPort",    "edMessage",  "Button6", "edPhone",
      "Button1",      "ComboBox1", "Button4",    "Edit1",   "Memo1"};
  QStringList seen;
  QWidget* w = form_->edHost;
  for (int guard = 0; guard < 500 && seen.size() < expected.size(); ++guard) {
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
  EXPECT_EQ(TForm1::ReadPasswordSetting(dir.filePath("missing.ini")), "");

  qputenv("SMPPDEMO_PASSWORD", "zyxwv");
  EXPECT_EQ(TForm1::ReadPasswordSetting(ini), "zyxwv");
  EXPECT_EQ(TForm1::ReadPasswordSetting(dir.filePath("missing.ini")), "zyxwv");
  qunsetenv("SMPPDEMO_PASSWORD");

  // The file shipped beside the program holds the placeholder.
  ASSERT_TRUE(QFile::exists(DEMO_INI));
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

  EXPECT_FALSE(ApplyCommandLine(form, {"usmppclientdemo", "--bogus"}, &error));
  EXPECT_FALSE(error.isEmpty());
  EXPECT_FALSE(ApplyCommandLine(form, {"usmppclientdemo", "--port"}, &error));
}

TEST(DemoProgram, StartsWithItsWindowAndRefusesUnknownOptions) {
  QProcess bad;
  bad.start(DEMO_EXE, {"--bogus"});
  ASSERT_TRUE(bad.waitForFinished(10000));
  EXPECT_EQ(bad.exitCode(), 2);
  EXPECT_TRUE(bad.readAllStandardError().contains("bogus"));

  QProcess demo;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("QT_QPA_PLATFORM", "offscreen");
  demo.setProcessEnvironment(env);
  demo.start(DEMO_EXE, {"--host", "127.0.0.1", "--port", "2775"});
  ASSERT_TRUE(demo.waitForStarted(10000));
  // Still up after a while: it runs its loop until the window closes.
  EXPECT_FALSE(demo.waitForFinished(1500));
  EXPECT_EQ(demo.state(), QProcess::Running);
  demo.kill();
  EXPECT_TRUE(demo.waitForFinished(5000));
}

// ------------------------------------------------------------ bind, unbind

TEST_F(DemoWindow, BindLogsConnectAndBindOfBothLinks) {
  form_->edPassword->setText("pqrst");
  ASSERT_NO_FATAL_FAILURE(Bind());

  const QStringList lines = Lines();
  EXPECT_TRUE(lines.contains("0 RCX: Rcx Connected."));
  EXPECT_TRUE(lines.contains("0 TCX : Tcx Connected."));
  // The count is the size of the bind response, whose dump follows.
  const qsizetype rcxOk =
      IndexOf(lines, QRegularExpression("RCX: bind Rcx OK$"));
  const qsizetype tcxOk =
      IndexOf(lines, QRegularExpression("TCX : bind Tcx OK$"));
  ASSERT_GE(rcxOk, 0);
  ASSERT_GE(tcxOk, 0);
  const QRegularExpression rcb("^ RCB: 00 00 00 ([0-9A-F]{2}) 80 00 00 01 ");
  const QRegularExpression tcb(
      "^(\\d+) TCB : 00 00 00 ([0-9A-F]{2}) 80 00 00 02 ");
  const auto rcbMatch = rcb.match(lines.value(rcxOk + 1));
  const auto tcbMatch = tcb.match(lines.value(tcxOk + 1));
  ASSERT_TRUE(rcbMatch.hasMatch()) << lines.join('\n').toStdString();
  ASSERT_TRUE(tcbMatch.hasMatch()) << lines.join('\n').toStdString();
  EXPECT_EQ(lines[rcxOk].section(' ', 0, 0).toInt(),
            rcbMatch.captured(1).toInt(nullptr, 16));
  EXPECT_EQ(lines[tcxOk].section(' ', 0, 0), tcbMatch.captured(1));
  EXPECT_EQ(tcbMatch.captured(1).toInt(),
            tcbMatch.captured(2).toInt(nullptr, 16));

  // The edits reached the binds; the password never reaches the log.
  auto binds = Pdus(kBindReceiver);
  ASSERT_EQ(binds.size(), 1u);
  EXPECT_TRUE(binds[0].bytes.contains(QByteArray("myuid\0pqrst\0tcp\0", 16)));
  ASSERT_EQ(Pdus(kBindTransmitter).size(), 1u);
  EXPECT_NE(Pdus(kBindTransmitter)[0].session, binds[0].session);
  EXPECT_FALSE(Lines().join('\n').contains("pqrst"));
  EXPECT_EQ(form_->SmppClient1->Rcx().rcxTimerInterval, 20);
  EXPECT_EQ(form_->SmppClient1->Tcx().tcxTimerInterval, 20);
  EXPECT_TRUE(messages_.isEmpty());
}

TEST_F(DemoWindow, PortThatIsNoNumberShowsTheErrorAndConnectsNothing) {
  form_->edHost->setText("127.0.0.2");
  form_->edPort->setText("27x5");
  form_->Button2->click();
  ASSERT_EQ(messages_.size(), 1);
  EXPECT_EQ(messages_[0], "'27x5' is not a valid integer value");
  EXPECT_EQ(form_->SmppClient1->ClientInfo().Host, "127.0.0.2");
  EXPECT_EQ(form_->SmppClient1->ClientInfo().Port, 0);
  Pump(200);
  EXPECT_EQ(sim_->counters().sessionsAccepted, 0u);
  EXPECT_TRUE(Lines().isEmpty());
}

TEST_F(DemoWindow, ConnectRefusingAChangedPortIsShownNotFatal) {
  ASSERT_NO_FATAL_FAILURE(Bind());
  form_->edPort->setText(QString::number(sim_->serverPort() + 1));
  form_->Button2->click();
  ASSERT_EQ(messages_.size(), 1);
  EXPECT_FALSE(messages_[0].isEmpty());
  // The open links carry on.
  form_->Button1->click();
  EXPECT_TRUE(WaitForLine("TCX : \\+SUBMIT OK ID : "));
}

TEST_F(DemoWindow, UnbindSendsUnbindOnBothLinksAndClosesThem) {
  smpp::platform::SetTimeScale(0.01);  // Disconnect's 2000 ms sleep
  ASSERT_NO_FATAL_FAILURE(Bind());
  const qsizetype before = Lines().size();
  form_->Button3->click();
  ASSERT_TRUE(WaitUntil([&] { return sim_->sessionCount() == 0; }, 3000));
  const auto unbinds = Pdus(kUnbind);
  ASSERT_EQ(unbinds.size(), 2u);
  EXPECT_NE(unbinds[0].session, unbinds[1].session);
  EXPECT_EQ(Lines().size(), before);  // Disconnect reports nothing
}

TEST_F(DemoWindow, DestroyingTheWindowClosesTheLinksWithoutUnbind) {
  ASSERT_NO_FATAL_FAILURE(Bind());
  form_.reset();
  ASSERT_TRUE(WaitUntil([&] { return sim_->sessionCount() == 0; }, 3000));
  EXPECT_EQ(sim_->counters().unbindReceived, 0u);
}

// --------------------------------------------------------- text messages

struct TTextCase {
  const char* name;
  const char* combo;
  uint8_t dataCoding;
  QByteArray message;
};

class DemoTextMessage : public DemoWindow,
                        public testing::WithParamInterface<TTextCase> {};

TEST_P(DemoTextMessage, SendSubmitsAndLogsAnswerAndReceipt) {
  const TTextCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(Bind());
  Choose(c.combo);
  form_->Button1->click();

  ASSERT_TRUE(WaitUntil([&] { return !Pdus(kSubmitSm).empty(); }));
  // Read by the simulator's own strict parser, not the client's codec.
  const QByteArray pdu = Pdus(kSubmitSm)[0].bytes;
  smscsim::TSubmitSm submit;
  ASSERT_EQ(smscsim::ParseSubmitSm(Span(pdu), submit), smpp::ESME_ROK)
      << pdu.toHex(' ').toStdString();
  EXPECT_EQ(submit.source.addr, "1234");
  EXPECT_EQ(submit.destination.addr, "620000001111");
  EXPECT_EQ(submit.validity_period, "");
  EXPECT_EQ(submit.source.ton, 0);
  EXPECT_EQ(submit.source.npi, 1);
  EXPECT_EQ(submit.destination.ton, 1);
  EXPECT_EQ(submit.destination.npi, 1);
  EXPECT_EQ(submit.data_coding, c.dataCoding);
  EXPECT_EQ(ToHex(Span(submit.short_message)), ToHex(Span(c.message)));

  ASSERT_TRUE(WaitForLine("^\\d+ TCX : \\+SUBMIT OK ID : \\S+$"));
  const QString id = FindLine(QRegularExpression("TCX : \\+SUBMIT OK ID : "))
                         .section(" : ", 2);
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
      return std::string(info.param.name);
    });

TEST_F(DemoWindow, ComboTextIsMatchedExactly) {
  ASSERT_NO_FATAL_FAILURE(Bind());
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
  ASSERT_TRUE(
      WaitUntil([&] { return form_->windowTitle() == "2 SMS receive"; }, 2500));

  form_->Button1->click();  // its receipt is one more
  ASSERT_TRUE(WaitForLine("RCX: \\+QUERY_RES "));
  EXPECT_EQ(form_->ReceivedCount(), 3);
  EXPECT_EQ(CountLines(QRegularExpression("^\\d+ RCX: ")), 3);
  EXPECT_EQ(CountLines(QRegularExpression("^ RCB: ")), 3);
  EXPECT_TRUE(
      WaitUntil([&] { return form_->windowTitle() == "3 SMS receive"; }, 2500));
}

// --------------------------------------------------------------- pictures

TEST_F(DemoWindow, NokiaLogoOpensTheDialogAtOnceAndSendsItsParts) {
  QTemporaryDir dir;
  pictureFile_ = WriteLogo(dir);
  ASSERT_NO_FATAL_FAILURE(Bind());

  Choose("Nokia Logo");
  EXPECT_TRUE(form_->Button6->isEnabled());
  EXPECT_EQ(dialogOpened_, 1);
  EXPECT_EQ(form_->SmppClient1->Picture().Width(), 72);

  form_->Button1->click();
  ASSERT_TRUE(WaitUntil([&] { return Pdus(kDataSm).size() == 2; }));
  for (const TPduSeen& p : Pdus(kDataSm))
    EXPECT_EQ(p.session, Pdus(kBindTransmitter)[0].session);
  // One transmitter-link event per data_sm_resp.
  EXPECT_TRUE(WaitUntil([&] {
    return CountLines(QRegularExpression(
               "^\\d+ TCB : 00 00 00 [0-9A-F]{2} 80 00 01 03 ")) == 2;
  }));

  Choose("Flash SMS");
  EXPECT_FALSE(form_->Button6->isEnabled());
  EXPECT_EQ(dialogOpened_, 1);
}

TEST_F(DemoWindow, CancelledDialogLeavesNoPictureAndSendSendsNothing) {
  ASSERT_NO_FATAL_FAILURE(Bind());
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
  Choose("Nokia Logo");
  ASSERT_EQ(form_->SmppClient1->Picture().Width(), 72);

  QFile bad(dir.filePath("bad.png"));
  ASSERT_TRUE(bad.open(QIODevice::WriteOnly));
  bad.write("not a picture at all");
  bad.close();
  pictureFile_ = bad.fileName();
  form_->Button6->click();
  ASSERT_EQ(messages_.size(), 1);
  EXPECT_TRUE(messages_[0].contains("bad.png")) << messages_[0].toStdString();
  EXPECT_EQ(form_->SmppClient1->Picture().Width(), 72);
  EXPECT_EQ(form_->SmppClient1->Picture().Height(), 14);
}

TEST_F(DemoWindow, PictureDialogOffersEveryReadableFormat) {
  const QStringList filters = form_->OpenPictureDialog1->nameFilters();
  ASSERT_FALSE(filters.isEmpty());
  for (const char* format : {"png", "bmp", "jpg", "gif"})
    EXPECT_TRUE(filters[0].contains(QString("*.") + format))
        << filters[0].toStdString();
}

// -------------------------------------------------------------- load test

TEST_F(DemoWindow, LoadTestReportsTheSubmitsItMade) {
  ASSERT_NO_FATAL_FAILURE(Bind());
  QObject::disconnect(recorder_);  // no copies of every PDU during the run
  const uint64_t before = sim_->counters().submitSmReceived;

  QElapsedTimer clock;
  clock.start();
  form_->Button4->click();
  EXPECT_TRUE(form_->LoadTestRunning());
  ASSERT_TRUE(WaitUntil([&] { return !form_->LoadTestRunning(); }, 3000));
  const qint64 elapsed = clock.elapsed();

  const QRegularExpression report("^Send (\\d+) in 1000 milisecond\\(s\\) $");
  const QString reportLine = FindLine(report);
  ASSERT_FALSE(reportLine.isEmpty());
  const int k = report.match(reportLine).captured(1).toInt();
  EXPECT_GT(k, 0);
  EXPECT_EQ(form_->SentCount(), 0);

  // The first submit is not counted; every counted one went out, the last
  // perhaps after the report, and no submit follows the end.
  ASSERT_TRUE(WaitUntil(
      [&] { return sim_->counters().submitSmReceived - before >= k + 1u; },
      3000));
  Pump(200);
  EXPECT_EQ(sim_->counters().submitSmReceived - before, k + 1u);
  // Every line is kept: one answer line per submit.
  EXPECT_TRUE(WaitUntil(
      [&] {
        return CountLines(QRegularExpression("TCX : \\+SUBMIT OK ID")) == k + 1;
      },
      3000));

  const QStringList lines = Lines();
  const qsizetype start = IndexOf(lines, QRegularExpression("^Start at : \\S"));
  const qsizetype end = lines.indexOf(reportLine);
  const qsizetype stop = IndexOf(lines, QRegularExpression("^Stop at : \\S"));
  EXPECT_GE(start, 0);
  EXPECT_GT(end, start);
  EXPECT_EQ(stop, end + 1);
  EXPECT_EQ(CountLines(QRegularExpression("^Start at")), 1);
  std::printf(
      "[ load     ] %d counted submits in 1000 ms (%lld ms wall), "
      "%zu log lines\n",
      k, static_cast<long long>(elapsed), static_cast<size_t>(lines.size()));
}

TEST_F(DemoWindow, LoadTestWithTheLinkDownReportsZero) {
  form_->Button4->click();
  EXPECT_TRUE(form_->LoadTestRunning());
  ASSERT_TRUE(WaitUntil([&] { return !form_->LoadTestRunning(); }, 3000));
  const QStringList lines = Lines();
  ASSERT_EQ(lines.size(), 3) << lines.join('\n').toStdString();
  EXPECT_TRUE(lines[0].startsWith("Start at : "));
  EXPECT_EQ(lines[1], "Send 0 in 1000 milisecond(s) ");
  EXPECT_TRUE(lines[2].startsWith("Stop at : "));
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

// ------------------------------------------------------------- screenshot

// Not a check: with SMPPDEMO_SCREENSHOT=<file> it saves the window after a
// bind and a send (run under xvfb-run with QT_QPA_PLATFORM=xcb).
TEST_F(DemoWindow, Screenshot) {
  const QString file = qEnvironmentVariable("SMPPDEMO_SCREENSHOT");
  if (file.isEmpty()) GTEST_SKIP() << "SMPPDEMO_SCREENSHOT not set";
  form_->show();
  ASSERT_NO_FATAL_FAILURE(Bind());
  form_->Button1->click();
  ASSERT_TRUE(WaitForLine("RCX: \\+QUERY_RES "));
  ASSERT_TRUE(WaitUntil(
      [&] { return form_->windowTitle().endsWith("SMS receive"); }, 2500));
  Pump(100);
  EXPECT_TRUE(form_->grab().save(file));
}

}  // namespace
