#include "usmppclientdemo.h"

#include <QComboBox>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QFont>
#include <QFrame>
#include <QGroupBox>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSettings>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <exception>
#include <iterator>
#include <string>
#include <string_view>

#include "smppclient/platform/codepage.h"
#include "smppclient/platform/platform.h"

namespace {

// Every message of the window goes out from this number, without validity.
constexpr std::string_view kSource = "1234";
constexpr std::string_view kLoadTestPhone = "6200000002222";
// "Добрый вечерок" in Windows-1251; SendUnicode converts from the ANSI code
// page, so it reaches the handset as Cyrillic when that page is 1251.
constexpr char kUnicodeSampleBytes[] = {'\xC4', '\xEE', '\xE1', '\xF0', '\xFB',
                                        '\xE9', '\x20', '\xE2', '\xE5', '\xF7',
                                        '\xE5', '\xF0', '\xEE', '\xEA'};
constexpr std::string_view kUnicodeSample(kUnicodeSampleBytes,
                                          sizeof kUnicodeSampleBytes);

constexpr int kBinDataMaxIndex = 10000;
// Long enough to gather a burst of lines into one append, short enough
// that the log still looks live.
constexpr int kLogFlushMs = 25;

std::string ToAnsi(const QString& text) {
  return smpp::Utf16ToAnsi(std::u16string_view(
      reinterpret_cast<const char16_t*>(text.utf16()), text.size()));
}

QString FromAnsi(std::string_view text) {
  // Delivered-message texts end with a line feed; the log shows one line
  // per event, not a blank one after it.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  return QString::fromStdU16String(smpp::AnsiToUtf16(text));
}

// MS Sans Serif is rarely there; a condensed face keeps the design's
// captions inside their boxes.
QFont WindowFont() {
  QFont font;
  font.setFamilies({"MS Sans Serif", "Microsoft Sans Serif",
                    "DejaVu Sans Condensed", "DejaVu Sans"});
  font.setStyleHint(QFont::SansSerif);
  font.setPixelSize(11);
  return font;
}

QFont MemoFont() {
  QFont font;
  font.setFamilies({"Courier", "Courier New", "DejaVu Sans Mono"});
  font.setStyleHint(QFont::Monospace);
  font.setFixedPitch(true);
  font.setPixelSize(13);
  return font;
}

template <class W>
W* Make(QWidget* parent, const char* name, int left, int top, int width,
        int height) {
  auto* w = new W(parent);
  w->setObjectName(QString::fromLatin1(name));
  w->setGeometry(left, top, width, height);
  return w;
}

// Labels size themselves to their text, as auto-sized labels do; the
// design widths were measured with a narrower font.
QLabel* MakeLabel(QWidget* parent, const char* name, int left, int top,
                  int width, int height, const QString& text) {
  auto* label = Make<QLabel>(parent, name, left, top, width, height);
  label->setText(text);
  label->resize(std::max(width, label->sizeHint().width()), height);
  return label;
}

QLineEdit* MakeEdit(QWidget* parent, const char* name, int left, int top,
                    int width, int height, const QString& text) {
  auto* edit = Make<QLineEdit>(parent, name, left, top, width, height);
  edit->setText(text);
  return edit;
}

QPushButton* MakeButton(QWidget* parent, const char* name, int left, int top,
                        int width, int height, const QString& text) {
  auto* button = Make<QPushButton>(parent, name, left, top, width, height);
  button->setText(text);
  button->setAutoDefault(false);
  return button;
}

QString PictureFilter() {
  QStringList patterns;
  for (const QByteArray& format : QImageReader::supportedImageFormats())
    patterns << QStringLiteral("*.") + QString::fromLatin1(format);
  return QStringLiteral("All pictures (%1)").arg(patterns.join(' '));
}

}  // namespace

TForm1::TForm1(QWidget* parent, const QString& settingsFile)
    : QWidget(parent), SmppClient1(std::make_unique<smpp::TSmppClient>()) {
  setObjectName("Form1");
  setWindowTitle("Smpp Client");
  setFont(WindowFont());
  // The design's outer size is 474 x 376 with a 4 px frame; Qt sizes the
  // client area, the window manager adds its own frame.
  move(358, 185);
  resize(466, 349);

  CreateControls();
  edPassword->setText(ReadPasswordSetting(settingsFile));

  SmppClient1->RcxOnData = [this](smpp::TSmppClient* s) {
    SmppClient1RcxOnData(s);
  };
  SmppClient1->TcxOnData = [this](smpp::TSmppClient* s) {
    SmppClient1TcxOnData(s);
  };

  ChoosePictureFile = [this] { return ExecPictureDialog(); };
  ShowMessage = [this](const QString& text) {
    QMessageBox::critical(this, windowTitle(), text);
  };

  Timer1 = new QTimer(this);
  Timer1->setObjectName("Timer1");
  // The report names the interval, so the end should come on time.
  Timer1->setTimerType(Qt::PreciseTimer);
  connect(Timer1, &QTimer::timeout, this, &TForm1::Timer1Timer);

  Timer2 = new QTimer(this);
  Timer2->setObjectName("Timer2");
  Timer2->setInterval(1000);
  connect(Timer2, &QTimer::timeout, this, &TForm1::Timer2Timer);
  Timer2->start();

  flushTimer_ = new QTimer(this);
  flushTimer_->setSingleShot(true);
  flushTimer_->setInterval(kLogFlushMs);
  connect(flushTimer_, &QTimer::timeout, this, &TForm1::FlushLog);

  FormCreate();
}

// The component goes first: its destructor closes the links without
// firing events into a half-destroyed window.
TForm1::~TForm1() { SmppClient1.reset(); }

QString TForm1::DefaultSettingsFile() {
  return QDir(QCoreApplication::applicationDirPath())
      .filePath("usmppclientdemo.ini");
}

QString TForm1::ReadPasswordSetting(const QString& settingsFile) {
  if (qEnvironmentVariableIsSet("SMPPDEMO_PASSWORD"))
    return qEnvironmentVariable("SMPPDEMO_PASSWORD");
  const QSettings settings(settingsFile, QSettings::IniFormat);
  return settings.value("connection/password").toString();
}

void TForm1::CreateControls() {
  Memo1 = new QPlainTextEdit(this);
  Memo1->setObjectName("Memo1");
  Memo1->setFont(MemoFont());
  Memo1->setReadOnly(true);
  Memo1->setLineWrapMode(QPlainTextEdit::NoWrap);
  Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  Memo1->setMaximumBlockCount(0);  // keep every line
  Memo1->setUndoRedoEnabled(false);

  Panel1 = new QFrame(this);
  Panel1->setObjectName("Panel1");
  Panel1->setFrameStyle(QFrame::Panel | QFrame::Raised);
  Panel1->setLineWidth(1);
  Panel1->setFixedHeight(189);

  auto* form = new QVBoxLayout(this);
  form->setContentsMargins(0, 0, 0, 0);
  form->setSpacing(0);
  form->addWidget(Memo1, 1);
  form->addWidget(Panel1, 0);

  GroupBox2 = new QGroupBox("Send Message ", Panel1);
  GroupBox2->setObjectName("GroupBox2");
  GroupBox1 = new QGroupBox("Connection", Panel1);
  GroupBox1->setObjectName("GroupBox1");
  GroupBox1->setFixedHeight(96);
  auto* panel = new QVBoxLayout(Panel1);
  panel->setContentsMargins(0, 0, 0, 0);  // the raised bevel takes 1 px
  panel->setSpacing(0);
  panel->addWidget(GroupBox2, 1);
  panel->addWidget(GroupBox1, 0);

  QWidget* g2 = GroupBox2;
  Label1 = MakeLabel(g2, "Label1", 15, 16, 62, 13, "Phone Num: ");
  edPhone = MakeEdit(g2, "edPhone", 13, 33, 182, 21, "620000001111");
  Label7 = MakeLabel(g2, "Label7", 13, 64, 46, 13, "Message:");
  edMessage = MakeEdit(g2, "edMessage", 73, 61, 121, 21, "Hello world !");
  Button6 = MakeButton(g2, "Button6", 207, 10, 75, 22, "Open picture");
  Button6->setEnabled(false);
  ComboBox1 = Make<QComboBox>(g2, "ComboBox1", 207, 36, 73, 21);
  ComboBox1->setEditable(true);
  ComboBox1->setInsertPolicy(QComboBox::NoInsert);
  ComboBox1->addItems({"Plain SMS", "Flash SMS", "Unicode", "Nokia Logo"});
  ComboBox1->setCurrentIndex(0);
  Button1 = MakeButton(g2, "Button1", 207, 62, 75, 22, "Send");
  Bevel1 = Make<QFrame>(g2, "Bevel1", 304, 12, 9, 74);
  Bevel1->setFrameShape(QFrame::VLine);
  Bevel1->setFrameShadow(QFrame::Raised);
  Label8 =
      MakeLabel(g2, "Label8", 328, 16, 118, 13, "Test load in milisecond(s)");
  Edit1 = MakeEdit(g2, "Edit1", 328, 38, 57, 21, "1000");
  Button4 = MakeButton(g2, "Button4", 328, 64, 75, 21, "SUBMIT_SM");

  QWidget* g1 = GroupBox1;
  Label2 = MakeLabel(g1, "Label2", 14, 17, 25, 13, "Host:");
  edHost = MakeEdit(g1, "edHost", 64, 13, 121, 21, "127.0.0.1");
  Label3 = MakeLabel(g1, "Label3", 12, 43, 22, 13, "Port:");
  edPort = MakeEdit(g1, "edPort", 64, 41, 121, 21, "1010");
  Label4 = MakeLabel(g1, "Label4", 11, 70, 44, 13, "SysType:");
  edSystemType = MakeEdit(g1, "edSystemType", 64, 68, 121, 21, "tcp");
  Label5 = MakeLabel(g1, "Label5", 232, 17, 39, 13, "User ID:");
  edUserID = MakeEdit(g1, "edUserID", 284, 12, 73, 21, "myuid");
  Label6 = MakeLabel(g1, "Label6", 223, 42, 49, 13, "Password:");
  edPassword = MakeEdit(g1, "edPassword", 284, 38, 73, 21, QString());
  edPassword->setEchoMode(QLineEdit::Password);
  Button2 = MakeButton(g1, "Button2", 221, 64, 73, 25, "Bind");
  Button3 = MakeButton(g1, "Button3", 302, 64, 75, 25, "Unbind");

  OpenPictureDialog1 = new QFileDialog(this);
  OpenPictureDialog1->setObjectName("OpenPictureDialog1");
  OpenPictureDialog1->setFileMode(QFileDialog::ExistingFile);
  OpenPictureDialog1->setAcceptMode(QFileDialog::AcceptOpen);
  OpenPictureDialog1->setNameFilters({PictureFilter(), "All files (*)"});

  // Panel1 before Memo1; in the panel the connection box first.
  const QWidget* order[] = {edHost,  edUserID,     edPassword, Button2,
                            Button3, edSystemType, edPort,     edMessage,
                            Button6, edPhone,      Button1,    ComboBox1,
                            Button4, Edit1,        Memo1};
  for (std::size_t i = 1; i < std::size(order); ++i)
    setTabOrder(const_cast<QWidget*>(order[i - 1]),
                const_cast<QWidget*>(order[i]));

  connect(Button1, &QPushButton::clicked, this, &TForm1::Button1Click);
  connect(Button2, &QPushButton::clicked, this, &TForm1::Button2Click);
  connect(Button3, &QPushButton::clicked, this, &TForm1::Button3Click);
  connect(Button4, &QPushButton::clicked, this, &TForm1::Button4Click);
  connect(Button6, &QPushButton::clicked, this, &TForm1::Button6Click);
  connect(ComboBox1, &QComboBox::currentTextChanged, this,
          &TForm1::ComboBox1Change);
}

void TForm1::FormCreate() {
  LoadTestRunning_ = false;
  SentCount_ = 0;
  ReceivedCount_ = 0;
}

void TForm1::Button2Click() {
  smpp::TSMPPClientInfo& info = SmppClient1->ClientInfo();
  info.Host = ToAnsi(edHost->text());
  bool ok = false;
  const int port = edPort->text().toInt(&ok);
  if (!ok) {
    ShowMessage(QStringLiteral("'%1' is not a valid integer value")
                    .arg(edPort->text()));
    return;
  }
  info.Port = port;
  info.SystemType = ToAnsi(edSystemType->text());
  info.UserID = ToAnsi(edUserID->text());
  info.Password = ToAnsi(edPassword->text());
  SmppClient1->Rcx().rcxIdle = 20;
  SmppClient1->Rcx().rcxTimerInterval = 20;
  SmppClient1->Tcx().tcxIdle = 20;
  SmppClient1->Tcx().tcxTimerInterval = 20;
  try {
    SmppClient1->Connect();
  } catch (const std::exception& error) {
    // A changed host or port while a link is open: the socket refuses it.
    ShowMessage(QString::fromStdString(error.what()));
  }
}

void TForm1::Button3Click() { SmppClient1->Disconnect(); }

void TForm1::Button1Click() {
  smpp::TSMPPClientInfo& info = SmppClient1->ClientInfo();
  info.submit_source_addr_ton = 0;
  info.submit_source_addr_npi = 1;
  info.submit_dest_addr_ton = 1;
  info.submit_dest_addr_npi = 1;

  // Exact, case-sensitive: the combo box can be typed in.
  const QString kind = ComboBox1->currentText();
  const std::string phone = ToAnsi(edPhone->text());
  if (kind == "Plain SMS")
    SmppClient1->Send(kSource, phone, "", ToAnsi(edMessage->text()));
  else if (kind == "Flash SMS")
    SmppClient1->SendFlash(kSource, phone, "", ToAnsi(edMessage->text()));
  else if (kind == "Unicode")
    SmppClient1->SendUnicode(kSource, phone, "", kUnicodeSample);
  else if (kind == "Nokia Logo")
    SmppClient1->SendNokiaLogo(kSource, phone, "");
}

QString TForm1::ExecPictureDialog() {
  if (OpenPictureDialog1->exec() != QDialog::Accepted) return {};
  const QStringList files = OpenPictureDialog1->selectedFiles();
  return files.isEmpty() ? QString() : files.first();
}

void TForm1::Button6Click() {
  const QString file = ChoosePictureFile();
  if (file.isEmpty()) return;
  try {
    SmppClient1->Picture().LoadFromFile(file.toStdString());
  } catch (const std::exception& error) {
    // The picture keeps its former content.
    ShowMessage(QString::fromStdString(error.what()));
  }
}

void TForm1::ComboBox1Change() {
  Button6->setEnabled(ComboBox1->currentText() == "Nokia Logo");
  if (Button6->isEnabled()) Button6->click();
}

void TForm1::Button4Click() {
  // Checked before anything starts, so a bad duration cannot leave a load
  // test running with nothing to end it.
  bool ok = false;
  const int interval = Edit1->text().toInt(&ok);
  if (!ok || interval < 0) {
    ShowMessage(
        QStringLiteral("'%1' is not a valid duration").arg(Edit1->text()));
    return;
  }
  LoadTestRunning_ = true;
  AddLine("Start at : " +
          QString::fromStdString(smpp::platform::LocalTimeText()));
  SmppClient1->Send(kSource, kLoadTestPhone, "", ToAnsi(edMessage->text()));
  Timer1->setInterval(interval);
  Timer1->start();
}

void TForm1::Timer1Timer() {
  LoadTestRunning_ = false;
  Timer1->stop();
  AddLine(QStringLiteral("Send %1 in %2 milisecond(s) ")
              .arg(SentCount_)
              .arg(Timer1->interval()));
  SentCount_ = 0;
  AddLine("Stop at : " +
          QString::fromStdString(smpp::platform::LocalTimeText()));
}

void TForm1::Timer2Timer() {
  setWindowTitle(QString::number(ReceivedCount_) + " SMS receive");
}

void TForm1::SmppClient1RcxOnData(smpp::TSmppClient*) {
  ++ReceivedCount_;
  smpp::TSMPPConnectionRcx& rcx = SmppClient1->Rcx();
  int32_t n = 0;
  rcx.ReadBinData(n, binData_.data(), kBinDataMaxIndex);
  AddLine(QString::number(n) + " RCX: " + FromAnsi(rcx.rcxData));
  AddLine(" RCB: " + QString::fromLatin1(rcx.rcxBinData));
}

void TForm1::SmppClient1TcxOnData(smpp::TSmppClient*) {
  smpp::TSMPPConnectionTcx& tcx = SmppClient1->Tcx();
  int32_t n = 0;
  tcx.ReadBinData(n, binData_.data(), kBinDataMaxIndex);
  const QString count = QString::number(n);
  AddLine(count + " TCX : " + FromAnsi(tcx.tcxData));
  AddLine(count + " TCB : " + QString::fromLatin1(tcx.tcxBinData));
  if (LoadTestRunning_) {
    // The ping-pong: every transmitter-link event submits the next one.
    SmppClient1->Send(kSource, kLoadTestPhone, "", ToAnsi(edMessage->text()));
    ++SentCount_;
  }
}

void TForm1::AddLine(QString line) {
  pending_.append(std::move(line));
  if (!flushTimer_->isActive()) flushTimer_->start();
}

void TForm1::FlushLog() {
  flushTimer_->stop();
  if (pending_.isEmpty()) return;
  // Follows the end only when the reader was already there.
  Memo1->appendPlainText(pending_.join('\n'));
  pending_.clear();
}

bool ApplyCommandLine(TForm1& form, const QStringList& arguments,
                      QString* error) {
  QCommandLineParser parser;
  const QCommandLineOption host("host", "SMSC host for the Host edit.", "H");
  const QCommandLineOption port("port", "SMSC port for the Port edit.", "P");
  parser.addOption(host);
  parser.addOption(port);
  if (!parser.parse(arguments)) {
    if (error) *error = parser.errorText();
    return false;
  }
  if (parser.isSet(host)) form.edHost->setText(parser.value(host));
  if (parser.isSet(port)) form.edPort->setText(parser.value(port));
  return true;
}
