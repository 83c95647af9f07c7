#include "usmppclientdemo.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QComboBox>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFont>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSaveFile>
#include <QSettings>
#include <QSpinBox>
#include <QSplitter>
#include <QStatusBar>
#include <QTime>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <exception>
#include <iterator>
#include <string>
#include <string_view>

#include "advanced.h"
#include "loadtest.h"
#include "smppclient/pdu/describe.h"
#include "smppclient/pdu/smpp.h"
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
constexpr int kDefaultLogCap = 100000;
constexpr int kAlertMs = 8000;
constexpr int kSampleMs = 250;

constexpr int kTimeOfDayLength = 13;

// Writes "HH:mm:ss.zzz " in local time to `out`. Asking Qt for the local
// time re-reads the time zone (a stat of /etc/localtime) on every call,
// which a load test logging tens of thousands of lines a second notices; the
// offset from UTC is read once per second instead.
void WriteTimeOfDay(QChar* out) {
  static qint64 offsetSecond = -1;
  static qint64 offsetMs = 0;
  const qint64 utc = QDateTime::currentMSecsSinceEpoch();
  if (utc / 1000 != offsetSecond) {
    offsetSecond = utc / 1000;
    offsetMs = QDateTime::fromMSecsSinceEpoch(utc).offsetFromUtc() * 1000LL;
  }
  constexpr qint64 kDayMs = 86400000;
  const qint64 ms = ((utc + offsetMs) % kDayMs + kDayMs) % kDayMs;
  const int parts[] = {static_cast<int>(ms / 3600000),
                       static_cast<int>(ms / 60000 % 60),
                       static_cast<int>(ms / 1000 % 60)};
  for (int i = 0; i < 3; ++i) {
    out[i * 3] = QLatin1Char(static_cast<char>('0' + parts[i] / 10));
    out[i * 3 + 1] = QLatin1Char(static_cast<char>('0' + parts[i] % 10));
    out[i * 3 + 2] = QLatin1Char(i < 2 ? ':' : '.');
  }
  const int milli = static_cast<int>(ms % 1000);
  out[9] = QLatin1Char(static_cast<char>('0' + milli / 100));
  out[10] = QLatin1Char(static_cast<char>('0' + milli / 10 % 10));
  out[11] = QLatin1Char(static_cast<char>('0' + milli % 10));
  out[12] = QLatin1Char(' ');
}

QString MarkHtml(const char* link, const QString& state, const QColor& c) {
  return QStringLiteral("<span style=\"color:%1\">&#9679;</span> %2 %3")
      .arg(c.name(), QString::fromLatin1(link), state);
}

QColor StateColor(smpp::TLinkState state, bool alarm) {
  if (alarm) return QColor(200, 0, 0);
  switch (state) {
    case smpp::TLinkState::Bound:
      return QColor(0, 150, 0);
    case smpp::TLinkState::Closed:
      return QColor(128, 128, 128);
    default:
      return QColor(220, 150, 0);
  }
}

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
  LoadSettings();

  SmppClient1->RcxOnData = [this](smpp::TSmppClient* s) {
    SmppClient1RcxOnData(s);
  };
  SmppClient1->TcxOnData = [this](smpp::TSmppClient* s) {
    SmppClient1TcxOnData(s);
  };
  SmppClient1->OnLinkState = [this](smpp::TSmppClient*,
                                    const smpp::TLinkStateEvent& e) {
    ShowLinkState(e.link, e.state, e.reason);
  };
  SmppClient1->OnSubmitResult = [this](smpp::TSmppClient*,
                                       const smpp::TSubmitResult& r) {
    OnSubmitResult(r);
  };
  SmppClient1->OnQueuedResult = [this](smpp::TSmppClient*,
                                       const smpp::TQueuedResult& r) {
    OnQueuedResult(r);
  };

  ChoosePictureFile = [this] { return ExecPictureDialog(); };
  ShowMessage = [this](const QString& text) {
    QMessageBox::critical(this, windowTitle(), text);
  };
  ChooseSaveFile = [this] { return ExecSaveDialog(); };
  EditTransport = [this](smpp::TTransportSettings& settings) {
    TAdvancedDialog dialog(settings, this);
    if (dialog.exec() != QDialog::Accepted) return false;
    settings = dialog.Settings();
    return true;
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
  flushTimer_->setObjectName("LogFlushTimer");
  flushTimer_->setSingleShot(true);
  flushTimer_->setInterval(kLogFlushMs);
  connect(flushTimer_, &QTimer::timeout, this, &TForm1::FlushLog);

  sampleTimer_ = new QTimer(this);
  sampleTimer_->setInterval(kSampleMs);
  connect(sampleTimer_, &QTimer::timeout, this, &TForm1::SampleLoadTest);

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
  Memo1 = new TLogView(this);
  Memo1->setObjectName("Memo1");
  Memo1->setFont(MemoFont());
  Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  Memo1->SetCap(logCap_);

  Panel1 = new QFrame(this);
  Panel1->setObjectName("Panel1");
  Panel1->setFrameStyle(QFrame::Panel | QFrame::Raised);
  Panel1->setLineWidth(1);
  Panel1->setFixedHeight(189);
  // The group boxes place their controls by hand, up to this width.
  Panel1->setMinimumWidth(466);

  CreateAdditions();

  auto* form = new QVBoxLayout(this);
  form->setContentsMargins(0, 0, 0, 0);
  form->setSpacing(0);
  form->addWidget(findChild<QWidget*>("LogBar"), 0);
  form->addWidget(Splitter, 1);
  form->addWidget(Panel1, 0);
  form->addWidget(StatusBar, 0);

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
  // The frame line runs through the middle of the title, above the
  // controls' top row, as the design places them.
  for (QGroupBox* box : {GroupBox1, GroupBox2})
    box->setStyleSheet(
        "QGroupBox { border: 1px solid palette(mid); margin-top: 6px; }"
        "QGroupBox::title { subcontrol-origin: margin;"
        " subcontrol-position: top left; left: 6px; top: 0px;"
        " padding: 0px 2px; }");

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
  // The four original kinds, then any text at any length, encoded and
  // split by the message API.
  ComboBox1->addItems(
      {"Plain SMS", "Flash SMS", "Unicode", "Nokia Logo", "Long / Auto"});
  ComboBox1->setCurrentIndex(0);
  // Wide enough for its longest item, short of the divider.
  ComboBox1->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  ComboBox1->resize(std::clamp(ComboBox1->sizeHint().width(), 73, 95), 21);
  Button1 = MakeButton(g2, "Button1", 207, 62, 75, 22, "Send");
  Bevel1 = Make<QFrame>(g2, "Bevel1", 304, 12, 9, 74);
  Bevel1->setFrameShape(QFrame::VLine);
  Bevel1->setFrameShadow(QFrame::Raised);
  Label8 =
      MakeLabel(g2, "Label8", 328, 16, 118, 13, "Test load in milisecond(s)");
  Edit1 = MakeEdit(g2, "Edit1", 328, 38, 57, 21, "1000");
  Button4 = MakeButton(g2, "Button4", 328, 64, 75, 21, "SUBMIT_SM");
  // A thin line between the duration and the buttons, so the window size
  // fits beside the duration.
  LoadProgress = Make<QProgressBar>(g2, "LoadProgress", 328, 60, 130, 3);
  LoadProgress->setTextVisible(false);
  LoadProgress->setRange(0, 1);
  LoadProgress->setValue(0);
  LoadProgress->setToolTip("Load test: time passed");
  spWindow = Make<QSpinBox>(g2, "spWindow", 390, 38, 68, 21);
  spWindow->setRange(1, 1000);
  spWindow->setValue(1);
  spWindow->setPrefix("win ");
  spWindow->setToolTip(
      "Load test: submits in flight at once (1: each after the answer to "
      "the one before)");
  btnStop = MakeButton(g2, "btnStop", 408, 64, 50, 21, "Stop");
  btnStop->setEnabled(false);
  btnStop->setToolTip("End the load test now");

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
  // TLS and the bind mode, in a dialog of their own.
  btnAdvanced = MakeButton(g1, "btnAdvanced", 385, 64, 72, 25, "Advanced...");
  btnAdvanced->setToolTip("TLS, CA file, client certificate, bind mode");
  lblTransport = MakeLabel(g1, "lblTransport", 387, 42, 68, 13, QString());

  OpenPictureDialog1 = new QFileDialog(this);
  OpenPictureDialog1->setObjectName("OpenPictureDialog1");
  OpenPictureDialog1->setFileMode(QFileDialog::ExistingFile);
  OpenPictureDialog1->setAcceptMode(QFileDialog::AcceptOpen);
  OpenPictureDialog1->setNameFilters({PictureFilter(), "All files (*)"});

  // Panel1 before Memo1; in the panel the connection box first.
  const QWidget* order[] = {
      edHost,   edUserID,  edPassword, Button2,   Button3,    edSystemType,
      edPort,   edMessage, Button6,    edPhone,   Button1,    ComboBox1,
      Button4,  btnStop,   Edit1,      spWindow,  Memo1,      edFilter,
      btnClear, btnSave,   btnCopy,    Inspector, btnAdvanced};
  for (std::size_t i = 1; i < std::size(order); ++i)
    setTabOrder(const_cast<QWidget*>(order[i - 1]),
                const_cast<QWidget*>(order[i]));

  connect(Button1, &QPushButton::clicked, this, &TForm1::Button1Click);
  connect(Button2, &QPushButton::clicked, this, &TForm1::Button2Click);
  connect(Button3, &QPushButton::clicked, this, &TForm1::Button3Click);
  connect(btnAdvanced, &QPushButton::clicked, this, &TForm1::AdvancedClick);
  connect(Button4, &QPushButton::clicked, this, &TForm1::Button4Click);
  connect(Button6, &QPushButton::clicked, this, &TForm1::Button6Click);
  connect(btnStop, &QPushButton::clicked, this, &TForm1::StopLoadTest);
  connect(ComboBox1, &QComboBox::currentTextChanged, this,
          &TForm1::ComboBox1Change);
}

void TForm1::CreateAdditions() {
  // The log's own row: filter, clear, save, copy and the cap.
  auto* bar = new QWidget(this);
  bar->setObjectName("LogBar");
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(2, 2, 2, 2);
  row->setSpacing(4);
  edFilter = new QLineEdit(bar);
  edFilter->setObjectName("edFilter");
  edFilter->setPlaceholderText("Filter the log");
  edFilter->setClearButtonEnabled(true);
  btnClear = MakeButton(bar, "btnClear", 0, 0, 50, 20, "Clear");
  btnSave = MakeButton(bar, "btnSave", 0, 0, 50, 20, "Save...");
  btnCopy = MakeButton(bar, "btnCopy", 0, 0, 50, 20, "Copy");
  lblCap = new QLabel(bar);
  lblCap->setObjectName("lblCap");
  row->addWidget(edFilter, 1);
  for (QPushButton* b : {btnClear, btnSave, btnCopy}) {
    b->setMinimumWidth(44);
    row->addWidget(b);
  }
  row->addWidget(lblCap);

  // Beside the log: the inspector and the rate plot, closed at first.
  auto* side = new QWidget(this);
  side->setObjectName("SidePanel");
  auto* column = new QVBoxLayout(side);
  column->setContentsMargins(2, 0, 0, 0);
  column->setSpacing(2);
  Inspector = new QPlainTextEdit(side);
  Inspector->setObjectName("Inspector");
  Inspector->setReadOnly(true);
  Inspector->setLineWrapMode(QPlainTextEdit::NoWrap);
  Inspector->setFont(MemoFont());
  Inspector->setPlaceholderText("Select a dump line to see its PDU");
  RatePlot = new TRatePlot(side);
  column->addWidget(Inspector, 1);
  column->addWidget(RatePlot, 0);

  Splitter = new QSplitter(Qt::Horizontal, this);
  Splitter->setObjectName("Splitter");
  Splitter->setChildrenCollapsible(true);
  Splitter->addWidget(Memo1);
  Splitter->addWidget(side);
  Splitter->setStretchFactor(0, 1);
  Splitter->setSizes({466, 0});
  Splitter->setMinimumHeight(60);

  StatusBar = new QStatusBar(this);
  StatusBar->setObjectName("StatusBar");
  StatusBar->setSizeGripEnabled(false);
  AlertLabel = new QLabel(StatusBar);
  AlertLabel->setObjectName("AlertLabel");
  AlertLabel->setStyleSheet("color: #c80000;");
  SummaryLabel = new QLabel(StatusBar);
  SummaryLabel->setObjectName("SummaryLabel");
  for (QLabel* l : {AlertLabel, SummaryLabel})
    l->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  StatusBar->addWidget(AlertLabel, 1);
  StatusBar->addWidget(SummaryLabel, 2);
  RcxMark = new QLabel(StatusBar);
  RcxMark->setObjectName("RcxMark");
  TcxMark = new QLabel(StatusBar);
  TcxMark->setObjectName("TcxMark");
  StatusBar->addPermanentWidget(RcxMark);
  StatusBar->addPermanentWidget(TcxMark);

  alertTimer_ = new QTimer(this);
  alertTimer_->setSingleShot(true);
  alertTimer_->setInterval(kAlertMs);
  // Hidden when empty, so the summary has the room.
  AlertLabel->hide();
  connect(alertTimer_, &QTimer::timeout, AlertLabel, [this] {
    AlertLabel->clear();
    AlertLabel->hide();
  });

  connect(btnClear, &QPushButton::clicked, this, &TForm1::ClearLog);
  connect(btnSave, &QPushButton::clicked, this, [this] {
    const QString file = ChooseSaveFile();
    if (!file.isEmpty()) SaveLog(file);
  });
  connect(btnCopy, &QPushButton::clicked, this, &TForm1::CopyLog);
  connect(edFilter, &QLineEdit::textChanged, this, &TForm1::ApplyFilter);
  // Arrow keys move through the lines too, so the inspector follows them.
  connect(Memo1, &TLogView::currentRowChanged, this, &TForm1::ShowPduOfRow);
  connect(Memo1, &TLogView::copyRequested, this, &TForm1::CopyLog);
  ShowLinkState(smpp::TLinkId::Rcx, smpp::TLinkState::Closed, {});
  ShowLinkState(smpp::TLinkId::Tcx, smpp::TLinkState::Closed, {});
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
    SmppClient1->Transport() = Transport;
    SmppClient1->Connect();
  } catch (const std::exception& error) {
    // A changed host or port while a link is open: the socket refuses it.
    ShowMessage(QString::fromStdString(error.what()));
  }
}

void TForm1::Button3Click() { SmppClient1->Disconnect(); }

void TForm1::AdvancedClick() {
  smpp::TTransportSettings edited = Transport;
  if (!EditTransport || !EditTransport(edited)) return;
  Transport = edited;
  ShowTransport();
}

void TForm1::ShowTransport() {
  lblTransport->setText(TAdvancedDialog::Summary(Transport));
  lblTransport->setToolTip(
      Transport.Tls ? "CA: " + (Transport.CaFile.empty()
                                    ? QStringLiteral("the system's store")
                                    : QString::fromStdString(Transport.CaFile))
                    : QString());
}

void TForm1::Button1Click() {
  smpp::TSMPPClientInfo& info = SmppClient1->ClientInfo();
  info.submit_source_addr_ton = 0;
  info.submit_source_addr_npi = 1;
  info.submit_dest_addr_ton = 1;
  info.submit_dest_addr_npi = 1;

  // Exact, case-sensitive: the combo box can be typed in.
  const QString kind = ComboBox1->currentText();
  const std::string phone = ToAnsi(edPhone->text());
  bool sent = true;
  if (kind == "Plain SMS")
    sent = SmppClient1->Send(kSource, phone, "", ToAnsi(edMessage->text()));
  else if (kind == "Flash SMS")
    sent =
        SmppClient1->SendFlash(kSource, phone, "", ToAnsi(edMessage->text()));
  else if (kind == "Unicode")
    sent = SmppClient1->SendUnicode(kSource, phone, "", kUnicodeSample);
  else if (kind == "Nokia Logo")
    sent = SmppClient1->SendNokiaLogo(kSource, phone, "");
  else if (kind == "Long / Auto")
    sent = !SmppClient1
                ->SendMessage(kSource, edPhone->text().toStdString(),
                              edMessage->text().toStdString())
                .empty();
  // The log stays as it was; the operator still learns why nothing left.
  if (!sent)
    ShowAlert(SmppClient1->TcxState() != smpp::TLinkState::Bound
                  ? QStringLiteral("Not sent: Tcx is not bound")
              : SmppClient1->LastSendError().empty()
                  ? QStringLiteral("Not sent: the message cannot be carried")
                  : "Not sent: " +
                        QString::fromStdString(SmppClient1->LastSendError()));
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
  loadWindow_ = spWindow->value();
  AddLine("Start at : " +
          QString::fromStdString(smpp::platform::LocalTimeText()));
  loadClock_.start();
  sentAt_.clear();
  queuedAt_.clear();
  roundTrips_.Clear();
  lastSampleNs_ = 0;
  lastSampleCount_ = SentCount_;
  RatePlot->Clear();
  SummaryLabel->clear();
  LoadProgress->setRange(0, std::max(interval, 1));
  LoadProgress->setValue(0);
  btnStop->setEnabled(true);
  sampleTimer_->start();
  OpenSidePanel();
  if (loadWindow_ == 1) {
    LoadTestSend();
  } else {
    SmppClient1->Sending().Window = loadWindow_;
    for (int i = 0; i < loadWindow_; ++i) LoadTestQueue();
  }
  Timer1->setInterval(interval);
  Timer1->start();
}

void TForm1::LoadTestSend() {
  const auto sequence = SmppClient1->SendNumbered(kSource, kLoadTestPhone, "",
                                                  ToAnsi(edMessage->text()));
  if (sequence) sentAt_.insert(*sequence, loadClock_.nsecsElapsed());
}

void TForm1::LoadTestQueue() {
  const uint64_t request = SmppClient1->QueueMessage(
      kSource, kLoadTestPhone, edMessage->text().toUtf8().toStdString());
  if (request != 0) queuedAt_.insert(request, loadClock_.nsecsElapsed());
}

void TForm1::OnQueuedResult(const smpp::TQueuedResult& r) {
  if (!r.Final()) return;
  const auto it = queuedAt_.find(r.request);
  if (it == queuedAt_.end()) return;
  if (r.outcome == smpp::TQueuedOutcome::Accepted) {
    roundTrips_.Add(
        static_cast<double>(loadClock_.nsecsElapsed() - it.value()) / 1e6);
    if (LoadTestRunning_) ++SentCount_;
  }
  queuedAt_.erase(it);
  if (LoadTestRunning_) LoadTestQueue();
}

void TForm1::Timer1Timer() { EndLoadTest(Timer1->interval()); }

void TForm1::StopLoadTest() {
  if (LoadTestRunning_) EndLoadTest(loadClock_.elapsed());
}

void TForm1::EndLoadTest(qint64 ms) {
  LoadTestRunning_ = false;
  Timer1->stop();
  sampleTimer_->stop();
  // What has not left yet never will; answers still on the way are logged.
  if (loadWindow_ > 1) SmppClient1->ClearQueue();
  btnStop->setEnabled(false);
  LoadProgress->setValue(LoadProgress->maximum());
  const int32_t sent = SentCount_;
  const double seconds = static_cast<double>(loadClock_.nsecsElapsed()) / 1e9;
  AddLine(
      QStringLiteral("Send %1 in %2 milisecond(s) ").arg(SentCount_).arg(ms));
  SentCount_ = 0;
  AddLine("Stop at : " +
          QString::fromStdString(smpp::platform::LocalTimeText()));

  const TLatencySummary rtt = roundTrips_.Summary();
  const QString summary =
      QStringLiteral(
          "Load test: %1 sent in %2 ms, %3 msg/s%8; round trip of %4: "
          "median %5 ms, p99 %6 ms, max %7 ms")
          .arg(sent)
          .arg(ms)
          .arg(seconds > 0 ? static_cast<double>(sent) / seconds : 0.0, 0, 'f',
               0)
          .arg(rtt.count)
          .arg(rtt.median, 0, 'f', 2)
          .arg(rtt.p99, 0, 'f', 2)
          .arg(rtt.max, 0, 'f', 2)
          .arg(loadWindow_ > 1 ? QStringLiteral(", window %1").arg(loadWindow_)
                               : QString());
  AddLine(summary);
  SummaryLabel->setText(summary);
  SummaryLabel->setToolTip(summary);
  FlushLog();
}

void TForm1::SampleLoadTest() {
  const qint64 now = loadClock_.nsecsElapsed();
  const double dt = static_cast<double>(now - lastSampleNs_) / 1e9;
  if (dt > 0)
    RatePlot->AddSample(static_cast<double>(SentCount_ - lastSampleCount_) /
                        dt);
  lastSampleNs_ = now;
  lastSampleCount_ = SentCount_;
  LoadProgress->setValue(static_cast<int>(
      std::min<qint64>(loadClock_.elapsed(), LoadProgress->maximum())));
}

void TForm1::OnSubmitResult(const smpp::TSubmitResult& r) {
  const auto it = sentAt_.find(r.sequence_number);
  if (it != sentAt_.end()) {
    if (r.outcome == smpp::TSubmitOutcome::Accepted)
      roundTrips_.Add(
          static_cast<double>(loadClock_.nsecsElapsed() - it.value()) / 1e6);
    sentAt_.erase(it);
  }
  if (r.outcome == smpp::TSubmitOutcome::Accepted) return;
  static constexpr const char* kOutcome[] = {"accepted", "refused", "nacked",
                                             "timed out", "lost with the link"};
  QString text =
      QStringLiteral("%1 %2 %3")
          .arg(QString::fromLatin1(smpp::CommandName(r.command_id)))
          .arg(r.sequence_number)
          .arg(QString::fromLatin1(kOutcome[static_cast<int>(r.outcome)]));
  if (r.command_status != 0)
    text += " : " + QString::fromLatin1(smpp::StatusName(r.command_status));
  ShowAlert(text);
}

void TForm1::Timer2Timer() {
  setWindowTitle(QString::number(ReceivedCount_) + " SMS receive");
}

QByteArray TForm1::LastPdu(smpp::TSMPPConnection& link) {
  int32_t n = 0;
  link.ReadBinData(n, binData_.data(), kBinDataMaxIndex);
  return QByteArray(reinterpret_cast<const char*>(binData_.data()),
                    std::clamp<int32_t>(n, 0, kBinDataMaxIndex + 1));
}

// The count and the raw bytes belong to a line only when a PDU caused the
// event (the dump is then set); other lines would show stale ones.
void TForm1::SmppClient1RcxOnData(smpp::TSmppClient*) {
  ++ReceivedCount_;
  smpp::TSMPPConnectionRcx& rcx = SmppClient1->Rcx();
  const bool fromPdu = !rcx.rcxBinData.empty();
  const QByteArray pdu = fromPdu ? LastPdu(rcx) : QByteArray();
  const QString count = fromPdu ? QString::number(pdu.size()) : QString();
  AddLine(count + " RCX: " + FromAnsi(rcx.rcxData), pdu);
  AddLine(" RCB: " + QString::fromLatin1(rcx.rcxBinData), pdu);
}

void TForm1::SmppClient1TcxOnData(smpp::TSmppClient*) {
  smpp::TSMPPConnectionTcx& tcx = SmppClient1->Tcx();
  const bool fromPdu = !tcx.tcxBinData.empty();
  const QByteArray pdu = fromPdu ? LastPdu(tcx) : QByteArray();
  const QString count = fromPdu ? QString::number(pdu.size()) : QString();
  AddLine(count + " TCX : " + FromAnsi(tcx.tcxData), pdu);
  AddLine(count + " TCB : " + QString::fromLatin1(tcx.tcxBinData), pdu);
  // One transceiver link: its incoming messages and receipts count as
  // received, and are no answer for the load test to go on from.
  if (SmppClient1->BindMode() == smpp::TBindMode::Transceiver &&
      (tcx.tcxData.starts_with("+DELIVER") ||
       tcx.tcxData.starts_with("+QUERY_RES"))) {
    ++ReceivedCount_;
    return;
  }
  if (LoadTestRunning_ && loadWindow_ == 1) {
    // The ping-pong: every transmitter-link event submits the next one.
    LoadTestSend();
    ++SentCount_;
  }
}

void TForm1::AddLine(QString line, const QByteArray& pdu) {
  if (!flushTimer_->isActive()) flushTimer_->start();
  // A text's own line breaks start rows of their own, without a time, and a
  // no-break space reads as a space: what Save and Copy have always given.
  const auto odd = [](QChar c) {
    return c == u'\n' || c == u'\r' || c == QChar::ParagraphSeparator ||
           c == QChar::LineSeparator || c == QChar::Nbsp;
  };
  QStringList rest;
  if (std::any_of(line.cbegin(), line.cend(), odd)) {
    line.replace(QChar::Nbsp, u' ');
    line.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    for (QChar c : {QChar(u'\r'), QChar(QChar::ParagraphSeparator),
                    QChar(QChar::LineSeparator)})
      line.replace(c, u'\n');
    rest = line.split(u'\n');
    line = rest.takeFirst();
  }
  // Sized once, so the kept line holds no spare capacity.
  QString text(kTimeOfDayLength + line.size(), Qt::Uninitialized);
  WriteTimeOfDay(text.data());
  std::copy_n(line.constData(), line.size(), text.data() + kTimeOfDayLength);
  pending_.push_back({std::move(text), pdu});
  for (QString& part : rest) pending_.push_back({std::move(part), pdu});
}

void TForm1::FlushLog() {
  flushTimer_->stop();
  if (pending_.empty()) return;
  Memo1->Append(pending_);
}

// A full log reuses its dropped lines' memory for the new ones, so only a
// cleared log has much to give back; at most once a second, as trimming
// walks the whole heap.
void TForm1::ReleaseDroppedLines() {
  if (lastTrim_.isValid() && lastTrim_.elapsed() < 1000) return;
  lastTrim_.start();
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

void TForm1::ApplyFilter() {
  FlushLog();
  Memo1->SetFilter(edFilter->text());
}

void TForm1::ClearLog() {
  pending_.clear();
  flushTimer_->stop();
  Memo1->Clear();
  Inspector->clear();
  ReleaseDroppedLines();
}

void TForm1::SetLogCap(int lines) {
  logCap_ = std::max(lines, 1);
  Memo1->SetCap(logCap_);
  lblCap->setText(QStringLiteral("keeps %1 lines").arg(logCap_));
  lblCap->setToolTip(
      "The oldest lines go first; [log] maxLines in the settings");
}

QString TForm1::LogText() const { return Memo1->Text(); }

bool TForm1::SaveLog(const QString& file) {
  FlushLog();
  QSaveFile out(file);
  if (!out.open(QIODevice::WriteOnly | QIODevice::Text)) {
    ShowMessage(
        QStringLiteral("Cannot write %1: %2").arg(file, out.errorString()));
    return false;
  }
  // Row by row: a full log is never copied into one string.
  for (int r = 0, rows = Memo1->RowCount(); r < rows; ++r) {
    out.write(Memo1->Row(r).text.toUtf8());
    out.write("\n");
  }
  if (Memo1->RowCount() == 0) out.write("\n");
  if (!out.commit()) {
    ShowMessage(
        QStringLiteral("Cannot write %1: %2").arg(file, out.errorString()));
    return false;
  }
  return true;
}

void TForm1::CopyLog() {
  FlushLog();
  QApplication::clipboard()->setText(
      Memo1->HasSelection() ? Memo1->SelectedText() : Memo1->Text());
}

QString TForm1::ExecSaveDialog() {
  return QFileDialog::getSaveFileName(this, "Save the log", "smpp-log.txt",
                                      "Text files (*.txt);;All files (*)");
}

void TForm1::OpenSidePanel() {
  const QList<int> sizes = Splitter->sizes();
  if (sizes.size() < 2 || sizes[1] > 0) return;
  const int total = sizes[0] + sizes[1];
  Splitter->setSizes({total * 3 / 5, total - total * 3 / 5});
}

void TForm1::ShowPduOfRow(int row) {
  if (row < 0 || row >= Memo1->RowCount()) return;
  const QByteArray& pdu = Memo1->Row(row).pdu;
  if (pdu.isEmpty()) return;
  const auto* bytes = reinterpret_cast<const uint8_t*>(pdu.constData());
  Inspector->setPlainText(QString::fromStdString(smpp::DescribePduText(
      std::span(bytes, static_cast<std::size_t>(pdu.size())))));
  OpenSidePanel();
}

void TForm1::ShowLinkState(smpp::TLinkId link, smpp::TLinkState state,
                           const std::string& reason) {
  // A link the user closed is quiet; any other close is an alarm.
  const bool alarm = state == smpp::TLinkState::Closed && !reason.empty() &&
                     reason != "disconnect" && reason != "unbind_resp";
  QLabel* mark = link == smpp::TLinkId::Rcx ? RcxMark : TcxMark;
  const QString word = QString::fromLatin1(smpp::LinkStateName(state));
  mark->setText(MarkHtml(smpp::LinkName(link), word, StateColor(state, alarm)));
  mark->setProperty("state", word);
  mark->setProperty("alarm", alarm);
  mark->setToolTip(
      reason.empty() ? word : word + " : " + QString::fromStdString(reason));
  if (alarm)
    ShowAlert(QStringLiteral("%1 down : %2")
                  .arg(QString::fromLatin1(smpp::LinkName(link)),
                       QString::fromStdString(reason)));
}

void TForm1::ShowAlert(const QString& text) {
  AlertLabel->setText(text);
  AlertLabel->setToolTip(text);
  AlertLabel->show();
  alertTimer_->start();
}

QString TForm1::Alert() const { return AlertLabel->text(); }

void TForm1::LoadSettings() {
  QSettings s;
  const auto text = [&](QLineEdit* edit, const char* key) {
    if (s.contains(key)) edit->setText(s.value(key).toString());
  };
  text(edHost, "connection/host");
  text(edPort, "connection/port");
  text(edUserID, "connection/userId");
  text(edSystemType, "connection/systemType");
  text(edPhone, "message/phone");
  text(edMessage, "message/text");
  text(Edit1, "loadTest/durationMs");
  Transport.Tls = s.value("connection/tls", false).toBool();
  Transport.CaFile = s.value("connection/caFile").toString().toStdString();
  Transport.ClientCertFile =
      s.value("connection/clientCertFile").toString().toStdString();
  Transport.ClientKeyFile =
      s.value("connection/clientKeyFile").toString().toStdString();
  Transport.InsecureSkipVerification =
      s.value("connection/insecureSkipVerification", false).toBool();
  Transport.BindMode =
      s.value("connection/bindMode").toString() == "transceiver"
          ? smpp::TBindMode::Transceiver
          : smpp::TBindMode::TwoLinks;
  ShowTransport();
  if (s.contains("loadTest/window"))
    spWindow->setValue(s.value("loadTest/window").toInt());
  if (s.contains("message/kind")) {
    // Restored without its change handler: no dialog at start-up.
    const QSignalBlocker quiet(ComboBox1);
    ComboBox1->setCurrentText(s.value("message/kind").toString());
    Button6->setEnabled(ComboBox1->currentText() == "Nokia Logo");
  }
  SetLogCap(s.value("log/maxLines", kDefaultLogCap).toInt());
  if (s.contains("window/geometry"))
    restoreGeometry(s.value("window/geometry").toByteArray());
  if (s.contains("window/splitter"))
    Splitter->restoreState(s.value("window/splitter").toByteArray());
}

void TForm1::SaveSettings() const {
  QSettings s;
  s.setValue("connection/host", edHost->text());
  s.setValue("connection/port", edPort->text());
  s.setValue("connection/userId", edUserID->text());
  s.setValue("connection/systemType", edSystemType->text());
  s.setValue("message/phone", edPhone->text());
  s.setValue("message/text", edMessage->text());
  s.setValue("message/kind", ComboBox1->currentText());
  s.setValue("loadTest/durationMs", Edit1->text());
  s.setValue("connection/tls", Transport.Tls);
  s.setValue("connection/caFile", QString::fromStdString(Transport.CaFile));
  s.setValue("connection/clientCertFile",
             QString::fromStdString(Transport.ClientCertFile));
  s.setValue("connection/clientKeyFile",
             QString::fromStdString(Transport.ClientKeyFile));
  s.setValue("connection/insecureSkipVerification",
             Transport.InsecureSkipVerification);
  s.setValue("connection/bindMode",
             Transport.BindMode == smpp::TBindMode::Transceiver ? "transceiver"
                                                                : "two");
  s.setValue("loadTest/window", spWindow->value());
  s.setValue("log/maxLines", logCap_);
  s.setValue("window/geometry", saveGeometry());
  s.setValue("window/splitter", Splitter->saveState());
}

void TForm1::closeEvent(QCloseEvent* event) {
  SaveSettings();
  QWidget::closeEvent(event);
}

bool ApplyCommandLine(TForm1& form, const QStringList& arguments,
                      QString* error) {
  QCommandLineParser parser;
  const QCommandLineOption host("host", "SMSC host for the Host edit.", "H");
  const QCommandLineOption port("port", "SMSC port for the Port edit.", "P");
  const QCommandLineOption tls("tls", "SMPP over TLS.");
  const QCommandLineOption caFile("ca-file", "PEM CAs to trust for TLS.", "F");
  const QCommandLineOption bindMode(
      "bind-mode", "two (the default) or transceiver.", "MODE");
  parser.addOption(host);
  parser.addOption(port);
  parser.addOption(tls);
  parser.addOption(caFile);
  parser.addOption(bindMode);
  if (!parser.parse(arguments)) {
    if (error) *error = parser.errorText();
    return false;
  }
  const QString mode = parser.value(bindMode);
  if (parser.isSet(bindMode) && mode != "two" && mode != "transceiver") {
    if (error) *error = "--bind-mode is two or transceiver";
    return false;
  }
  if (parser.isSet(host)) form.edHost->setText(parser.value(host));
  if (parser.isSet(port)) form.edPort->setText(parser.value(port));
  if (parser.isSet(tls)) form.Transport.Tls = true;
  if (parser.isSet(caFile))
    form.Transport.CaFile = parser.value(caFile).toStdString();
  if (parser.isSet(bindMode))
    form.Transport.BindMode = mode == "transceiver"
                                  ? smpp::TBindMode::Transceiver
                                  : smpp::TBindMode::TwoLinks;
  form.ShowTransport();
  return true;
}
