/*
 * Builds and runs the client's main window, TForm1: the send and connection boxes, a batched log
 * with hex rows, a message table, a PDU inspector, a rate plot, link marks and alerts, wired to
 * one smpp::TSmppClient through callbacks set in the constructor. Log lines gather in pending_ and
 * reach Memo1 when flushTimer_ fires or when a method calls FlushLog, which also publishes the
 * message model and counters. Outgoing submits reach their rows through OnWire, or wait in
 * sentPdus_ until AddSentRow learns their sequence. Answers, queued results and receipts then
 * settle those rows. A load test runs either as ping-pong, one submit per transmitter-link event,
 * or as a window of queued requests refilled as each finishes; settings persist through QSettings
 * and are saved on close.
 */
#include "usmppclientdemo.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <QApplication>
#include <QCheckBox>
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
#include <QGridLayout>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSaveFile>
#include <QScreen>
#include <QSettings>
#include <QSpinBox>
#include <QSplitter>
#include <QStatusBar>
#include <QTableView>
#include <QTime>
#include <QTimer>
#include <QVBoxLayout>
#include <QtEndian>
#include <algorithm>
#include <exception>
#include <iterator>
#include <string>
#include <string_view>

#include "advanced.h"
#include "loadtest.h"
#include "smppclient/pdu/address.h"
#include "smppclient/pdu/describe.h"
#include "smppclient/pdu/smpp.h"
#include "smppclient/platform/codepage.h"
#include "smppclient/platform/platform.h"

namespace {

// The load test's fixed destination: the view goes to the client's send calls, and the QString
// copy names the destination of each test row.
constexpr std::string_view kLoadTestPhone = "6200000002222";
const QString kLoadTestPhoneText = QStringLiteral("6200000002222");
// "Добрый вечерок" in Windows-1251; SendUnicode converts from the ANSI code
// page, so it reaches the handset as Cyrillic when that page is 1251.
constexpr char kUnicodeSampleBytes[] = {'\xC4', '\xEE', '\xE1', '\xF0', '\xFB',
                                        '\xE9', '\x20', '\xE2', '\xE5', '\xF7',
                                        '\xE5', '\xF0', '\xEE', '\xEA'};
constexpr std::string_view kUnicodeSample(kUnicodeSampleBytes,
                                          sizeof kUnicodeSampleBytes);

// Passed to ReadBinData as its limit; LastPdu keeps at most kBinDataMaxIndex + 1 octets of what it
// reads.
constexpr int kBinDataMaxIndex = 10000;
// Long enough to gather a burst of lines into one append, short enough
// that the log still looks live.
constexpr int kLogFlushMs = 25;
// Used when the settings hold no log/maxLines; SetLogCap raises anything below 1 to 1.
constexpr int kDefaultLogCap = 100000;
// Alerts older than this are dropped by RefreshNotes; CopyLog also shows its status-bar hint for
// this long.
constexpr int kAlertMs = 8000;
// How often SampleLoadTest adds a rate point and moves the progress bar while a test runs.
constexpr int kSampleMs = 250;
// markTimer_ period: link marks recount their retry countdown and expired alerts are dropped at
// this pace.
constexpr int kMarkMs = 250;
// During a load test FlushLog publishes the table and counters at most once per this many
// milliseconds; outside a test, on every flush.
constexpr int kPublishMs = 250;
// Submits written and not yet tied to a row: more than the largest window.
constexpr qsizetype kSentPduCap = 4096;

// "HH:mm:ss.zzz " is 12 characters plus a space; AddLine reserves this prefix and WriteTimeOfDay
// fills it.
constexpr int kTimeOfDayLength = 13;

// Writes "HH:mm:ss.zzz " in local time to `out`. Asking Qt for the local
// time re-reads the time zone (a stat of /etc/localtime) on every call,
// which a load test logging tens of thousands of lines a second notices; the
// offset from UTC is read once per second instead.
void WriteTimeOfDay(QChar* out) {
  // Shared across calls; -1 matches no real second, so the very first call always reads the
  // offset.
  static qint64 offsetSecond = -1;
  static qint64 offsetMs = 0;
  const qint64 utc = QDateTime::currentMSecsSinceEpoch();
  if (utc / 1000 != offsetSecond) {
    offsetSecond = utc / 1000;
    offsetMs = QDateTime::fromMSecsSinceEpoch(utc).offsetFromUtc() * 1000LL;
  }
  constexpr qint64 kDayMs = 86400000;
  // The double modulo keeps the value in [0, one day) even when utc + offset is negative. Example:
  // 45296789 ms gives hours 12, minutes 34, seconds 56 and 789 ms, written "12:34:56.789 ".
  const qint64 ms = ((utc + offsetMs) % kDayMs + kDayMs) % kDayMs;
  const int parts[] = {static_cast<int>(ms / 3600000),
                       static_cast<int>(ms / 60000 % 60),
                       static_cast<int>(ms / 1000 % 60)};
  // Each pass writes two digits and a separator into out[3i..3i+2]: ':' after hours and minutes,
  // '.' after seconds. The milliseconds then fill out[9..11].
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

// An alarm shows red whatever the state; otherwise Bound is green, Closed grey, and every other
// state amber.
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

// Text reaches the SMPP client in the ANSI code page. Button2Click measures field limits on this
// result, so a character that takes several octets counts several times.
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

// The Qt parent owns the widget. The object name is how other code finds it, e.g. CreateControls'
// findChild for "LogBar".
template <class W>
W* Make(QWidget* parent, const char* name) {
  auto* w = new W(parent);
  w->setObjectName(QString::fromLatin1(name));
  return w;
}

QLabel* MakeLabel(QWidget* parent, const char* name, const QString& text) {
  auto* label = Make<QLabel>(parent, name);
  label->setText(text);
  return label;
}

// Edits keep at least their design width and grow only where asked.
QLineEdit* MakeEdit(QWidget* parent, const char* name, int width,
                    const QString& text) {
  auto* edit = Make<QLineEdit>(parent, name);
  edit->setText(text);
  edit->setMinimumWidth(width);
  return edit;
}

// Buttons are at least their design width and never narrower than their
// caption in the font at hand.
QPushButton* MakeButton(QWidget* parent, const char* name, int width,
                        const QString& text) {
  auto* button = Make<QPushButton>(parent, name);
  button->setText(text);
  button->setAutoDefault(false);
  // sizeHint is read after setText, so a caption wider than the design width widens the button
  // instead of being clipped.
  button->setMinimumWidth(std::max(width, button->sizeHint().width()));
  button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  return button;
}

// The frame line runs through the middle of the title, above the
// controls' top row.
QGroupBox* MakeGroup(QWidget* parent, const char* name, const QString& title) {
  auto* box = new QGroupBox(title, parent);
  box->setObjectName(QString::fromLatin1(name));
  box->setStyleSheet(
      "QGroupBox { border: 1px solid palette(mid); margin-top: 6px; }"
      "QGroupBox::title { subcontrol-origin: margin;"
      " subcontrol-position: top left; left: 6px; top: 0px;"
      " padding: 0px 2px; }");
  return box;
}

// A wrapped note: as wide as its place, as tall as its text needs.
QLabel* MakeNote(QWidget* parent, const char* name) {
  auto* label = Make<QLabel>(parent, name);
  label->setWordWrap(true);
  // Ignored width lets the label take its place without pushing the layout wider; with word wrap
  // its height grows to fit the text.
  label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Minimum);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  return label;
}
// One filter built from the formats Qt can read here, e.g. "All pictures (*.bmp *.png)".
QString PictureFilter() {
  QStringList patterns;
  for (const QByteArray& format : QImageReader::supportedImageFormats())
    patterns << QStringLiteral("*.") + QString::fromLatin1(format);
  return QStringLiteral("All pictures (%1)").arg(patterns.join(' '));
}

}  // namespace

// Order matters: controls exist before the password and LoadSettings write into them, and
// LoadSettings runs after the default resize so a saved geometry wins. The client callbacks are
// set only once the widgets they touch exist.
TForm1::TForm1(QWidget* parent, const QString& settingsFile)
    : QWidget(parent), SmppClient1(std::make_unique<smpp::TSmppClient>()) {
  setObjectName("Form1");
  setWindowTitle("Smpp Client");
  setFont(WindowFont());

  CreateControls();
  // The password comes from the environment or the given ini file, never from the QSettings that
  // LoadSettings reads.
  edPassword->setText(ReadPasswordSetting(settingsFile));
  // First start: room for the log, the inspector and the notes, within
  // the screen and centred on it.
  const QRect screen =
      QGuiApplication::primaryScreen()
          ? QGuiApplication::primaryScreen()->availableGeometry()
          : QRect(0, 0, 1024, 768);
  // The default size is cut to the available screen, then raised to the layout's minimum, so the
  // minimum wins on a very small screen.
  resize(DefaultSize().boundedTo(screen.size()).expandedTo(minimumSizeHint()));
  move(screen.center() - rect().center());
  LoadSettings();

  // Each callback captures this; the destructor resets the client first, so no callback can reach
  // a window being torn down.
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
  SmppClient1->OnMessageResult = [this](smpp::TSmppClient*,
                                        const smpp::TMessageResult& m) {
    OnMessageResult(m);
  };
  // Installs OnWire, so each outgoing submit can be attached to its message row.
  TraceSubmits(true);
  SmppClient1->OnReceipt = [this](smpp::TSmppClient*,
                                  const smpp::TDeliveryReceipt& r) {
    OnReceipt(r);
  };
  SmppClient1->OnMessage = [this](smpp::TSmppClient*,
                                  const smpp::TDeliveredMessage&) {
    // Delivered messages only bump the counter; countersDirty_ makes the next publishing flush
    // redraw the counters.
    ++Counters.mo;
    countersDirty_ = true;
  };

  // Dialogs go through these function members; Button6Click, the Save button and AdvancedClick
  // call the members rather than the dialogs directly.
  ChoosePictureFile = [this] { return ExecPictureDialog(); };
  ShowMessage = [this](const QString& text) {
    QMessageBox::critical(this, windowTitle(), text);
  };
  ChooseSaveFile = [this] { return ExecSaveDialog(); };
  EditTransport = [this](smpp::TTransportSettings& settings) {
    // The dialog works on the caller's copy. Both that copy and Desktop are replaced only when the
    // dialog is accepted.
    TAdvancedDialog dialog(settings, this, Desktop);
    if (dialog.exec() != QDialog::Accepted) return false;
    settings = dialog.Settings();
    Desktop = dialog.Desktop();
    return true;
  };

  // Ends the load test: Button4Click sets its interval to the requested duration and EndLoadTest
  // stops it.
  Timer1 = new QTimer(this);
  Timer1->setObjectName("Timer1");
  // The report names the interval, so the end should come on time.
  Timer1->setTimerType(Qt::PreciseTimer);
  connect(Timer1, &QTimer::timeout, this, &TForm1::Timer1Timer);

  Timer2 = new QTimer(this);
  Timer2->setObjectName("Timer2");
  // Refreshes the window title with the received count once a second, not on every received PDU.
  Timer2->setInterval(1000);
  connect(Timer2, &QTimer::timeout, this, &TForm1::Timer2Timer);
  Timer2->start();

  flushTimer_ = new QTimer(this);
  flushTimer_->setObjectName("LogFlushTimer");
  // Single shot, started by the first AddLine of a burst; every line added within kLogFlushMs goes
  // to the view in one Append.
  flushTimer_->setSingleShot(true);
  flushTimer_->setInterval(kLogFlushMs);
  connect(flushTimer_, &QTimer::timeout, this, &TForm1::FlushLog);

  pacedSend_ = new QTimer(this);
  pacedSend_->setSingleShot(true);
  pacedSend_->setTimerType(Qt::PreciseTimer);
  // The paced send may fire after the test has ended or its mode changed; the check keeps a late
  // timeout from sending.
  connect(pacedSend_, &QTimer::timeout, this, [this] {
    if (LoadTestRunning_ && loadWindow_ == 1) PingPong();
  });

  // Runs only between Button4Click and EndLoadTest.
  sampleTimer_ = new QTimer(this);
  sampleTimer_->setInterval(kSampleMs);
  connect(sampleTimer_, &QTimer::timeout, this, &TForm1::SampleLoadTest);

  // Marks count a retry down and alerts run out on their own.
  markTimer_ = new QTimer(this);
  markTimer_->setInterval(kMarkMs);
  connect(markTimer_, &QTimer::timeout, this, &TForm1::RefreshNotes);
  // Runs for the window's whole life, so retry countdowns and alert expiry advance with no link
  // events.
  markTimer_->start();

  FormCreate();
}

// The component goes first: its destructor closes the links without
// firing events into a half-destroyed window.
TForm1::~TForm1() { SmppClient1.reset(); }

// An ini file beside the executable.
QString TForm1::DefaultSettingsFile() {
  return QDir(QCoreApplication::applicationDirPath())
      .filePath("usmppclientdemo.ini");
}

QString TForm1::ReadPasswordSetting(const QString& settingsFile) {
  // The environment variable wins over the file, even when it is set to an empty value.
  if (qEnvironmentVariableIsSet("SMPPDEMO_PASSWORD"))
    return qEnvironmentVariable("SMPPDEMO_PASSWORD");
  const QSettings settings(settingsFile, QSettings::IniFormat);
  return settings.value("connection/password").toString();
}

void TForm1::CreateControls() {
  // Built before CreateAdditions, which connects to Memo1's signals; SetCap uses the cap logCap_
  // holds at this point.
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

  // Must run before the layout below, which looks up "LogBar" by name, and before the tab order,
  // which names widgets made there.
  CreateAdditions();

  auto* form = new QVBoxLayout(this);
  form->setContentsMargins(0, 0, 0, 0);
  form->setSpacing(0);
  form->addWidget(findChild<QWidget*>("LogBar"), 0);
  form->addWidget(Splitter, 1);
  form->addWidget(Panel1, 0);
  form->addWidget(NoteBar, 0);
  form->addWidget(StatusBar, 0);

  // Added to the panel in this order, so the send box sits above the connection box.
  GroupBox2 = MakeGroup(Panel1, "GroupBox2", "Send Message ");
  GroupBox1 = MakeGroup(Panel1, "GroupBox1", "Connection");
  auto* panel = new QVBoxLayout(Panel1);
  panel->setContentsMargins(1, 1, 1, 1);  // the raised bevel
  panel->setSpacing(0);
  panel->addWidget(GroupBox2, 0);
  panel->addWidget(GroupBox1, 0);

  // The send box: phone and message | kind and send | load test. The
  // message column takes what the window has to spare.
  QWidget* g2 = GroupBox2;
  Label1 = MakeLabel(g2, "Label1", "Phone Num: ");
  edPhone = MakeEdit(g2, "edPhone", 182, "620000001111");
  edPhone->setMaximumWidth(260);
  Label7 = MakeLabel(g2, "Label7", "Message:");
  edMessage = MakeEdit(g2, "edMessage", 121, "Hello world !");
  Button6 = MakeButton(g2, "Button6", 75, "Open picture");
  Button6->setEnabled(false);
  // Editable, so its text can be any string; Button1Click compares the exact text, and only the
  // five items added here send anything.
  ComboBox1 = Make<QComboBox>(g2, "ComboBox1");
  ComboBox1->setEditable(true);
  ComboBox1->setInsertPolicy(QComboBox::NoInsert);
  // The four original kinds, then any text at any length, encoded and
  // split by the message API.
  ComboBox1->addItems(
      {"Plain SMS", "Flash SMS", "Unicode", "Nokia Logo", "Long / Auto"});
  ComboBox1->setCurrentIndex(0);
  // Wide enough for its longest item.
  ComboBox1->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  ComboBox1->setMinimumWidth(std::max(ComboBox1->sizeHint().width(), 95));
  Button1 = MakeButton(g2, "Button1", 75, "Send");
  Bevel1 = Make<QFrame>(g2, "Bevel1");
  Bevel1->setFrameShape(QFrame::VLine);
  Bevel1->setFrameShadow(QFrame::Raised);
  Bevel1->setFixedWidth(9);
  Label8 = MakeLabel(g2, "Label8", "Test load in milisecond(s)");
  Edit1 = MakeEdit(g2, "Edit1", 57, "1000");
  Edit1->setMaximumWidth(90);
  Button4 = MakeButton(g2, "Button4", 75, "SUBMIT_SM");
  // A thin line between the duration and the buttons.
  LoadProgress = Make<QProgressBar>(g2, "LoadProgress");
  LoadProgress->setFixedHeight(3);
  LoadProgress->setTextVisible(false);
  // A placeholder range until Button4Click sets 0 to the test's duration.
  LoadProgress->setRange(0, 1);
  LoadProgress->setValue(0);
  LoadProgress->setToolTip("Load test: time passed");
  spWindow = Make<QSpinBox>(g2, "spWindow");
  // 1 selects ping-pong sending in Button4Click; anything larger sets the client's send window.
  spWindow->setRange(1, 1000);
  spWindow->setValue(1);
  spWindow->setPrefix("win ");
  spWindow->setMinimumWidth(68);
  spWindow->setToolTip(
      "Load test: submits in flight at once (1: each after the answer to "
      "the one before)");
  btnStop = MakeButton(g2, "btnStop", 50, "Stop");
  btnStop->setEnabled(false);
  btnStop->setToolTip("End the load test now");

  // Columns: 0 and 1 hold phone and message, 2 picture, kind and Send, 3 the bevel, 4 the
  // load-test controls; only column 1 stretches.
  auto* send = new QGridLayout(GroupBox2);
  send->setContentsMargins(8, 12, 8, 6);
  send->setHorizontalSpacing(8);
  send->setVerticalSpacing(4);
  send->addWidget(Label1, 0, 0, 1, 2);
  send->addWidget(edPhone, 1, 0, 1, 2);
  send->addWidget(Label7, 2, 0);
  send->addWidget(edMessage, 2, 1);
  send->addWidget(Button6, 0, 2);
  send->addWidget(ComboBox1, 1, 2);
  send->addWidget(Button1, 2, 2);
  send->addWidget(Bevel1, 0, 3, 3, 1);
  auto* load = new QGridLayout;
  load->setHorizontalSpacing(5);
  load->setVerticalSpacing(2);
  load->addWidget(Label8, 0, 0, 1, 2);
  load->addWidget(Edit1, 1, 0);
  load->addWidget(spWindow, 1, 1);
  load->addWidget(LoadProgress, 2, 0, 1, 2);
  load->addWidget(Button4, 3, 0);
  load->addWidget(btnStop, 3, 1);
  send->addLayout(load, 0, 4, 3, 1);
  send->setColumnStretch(1, 1);

  // The connection box keeps its two columns; the rest of the row is
  // spare.
  QWidget* g1 = GroupBox1;
  Label2 = MakeLabel(g1, "Label2", "Host:");
  edHost = MakeEdit(g1, "edHost", 121, "127.0.0.1");
  Label3 = MakeLabel(g1, "Label3", "Port:");
  edPort = MakeEdit(g1, "edPort", 121, "1010");
  Label4 = MakeLabel(g1, "Label4", "SysType:");
  edSystemType = MakeEdit(g1, "edSystemType", 121, "tcp");
  Label5 = MakeLabel(g1, "Label5", "User ID:");
  edUserID = MakeEdit(g1, "edUserID", 73, "myuid");
  Label6 = MakeLabel(g1, "Label6", "Password:");
  edPassword = MakeEdit(g1, "edPassword", 73, QString());
  edPassword->setEchoMode(QLineEdit::Password);
  Button2 = MakeButton(g1, "Button2", 73, "Bind");
  Button3 = MakeButton(g1, "Button3", 75, "Unbind");
  // TLS, the bind mode and the message fields, in a dialog of their own.
  btnAdvanced = MakeButton(g1, "btnAdvanced", 72, "Advanced...");
  btnAdvanced->setToolTip(
      "TLS, bind mode and addressing, source address, TON/NPI, encoding, "
      "validity, enquire_link, load-test rate cap");
  lblTransport = MakeLabel(g1, "lblTransport", QString());

  auto* connection = new QGridLayout(GroupBox1);
  connection->setContentsMargins(8, 12, 8, 6);
  connection->setHorizontalSpacing(8);
  connection->setVerticalSpacing(4);
  connection->addWidget(Label2, 0, 0);
  connection->addWidget(edHost, 0, 1);
  connection->addWidget(Label3, 1, 0);
  connection->addWidget(edPort, 1, 1);
  connection->addWidget(Label4, 2, 0);
  connection->addWidget(edSystemType, 2, 1);
  // An empty column keeps a 20-pixel gap between the two label and edit pairs.
  connection->setColumnMinimumWidth(2, 20);
  connection->addWidget(Label5, 0, 3);
  connection->addWidget(edUserID, 0, 4);
  connection->addWidget(Label6, 1, 3);
  connection->addWidget(edPassword, 1, 4);
  connection->addWidget(lblTransport, 1, 5);
  connection->addWidget(Button2, 2, 3);
  connection->addWidget(Button3, 2, 4);
  connection->addWidget(btnAdvanced, 2, 5);
  connection->setColumnStretch(1, 1);
  // Column 6 stays empty and takes twice the spare width of the host column, so the edits do not
  // stretch far.
  connection->setColumnStretch(6, 2);

  OpenPictureDialog1 = new QFileDialog(this);
  OpenPictureDialog1->setObjectName("OpenPictureDialog1");
  OpenPictureDialog1->setFileMode(QFileDialog::ExistingFile);
  OpenPictureDialog1->setAcceptMode(QFileDialog::AcceptOpen);
  OpenPictureDialog1->setNameFilters({PictureFilter(), "All files (*)"});

  // Panel1 before Memo1; in the panel the connection box first.
  const QWidget* order[] = {
      edHost,       edUserID,  edPassword,   Button2,   Button3,
      edSystemType, edPort,    edMessage,    Button6,   edPhone,
      Button1,      ComboBox1, Button4,      btnStop,   Edit1,
      spWindow,     Memo1,     edFilter,     chkDumps,  btnClear,
      btnSave,      btnCopy,   MessageTable, Inspector, btnAdvanced};
  // Links each widget to the next one in the list, so Tab follows the array from edHost through to
  // btnAdvanced.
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
  // currentTextChanged fires on typing as well as on picking, and each change reaches
  // ComboBox1Change.
  connect(ComboBox1, &QComboBox::currentTextChanged, this,
          &TForm1::ComboBox1Change);
}

void TForm1::CreateAdditions() {
  // The log's own row: filter, dumps, clear, save, copy and the cap.
  auto* bar = new QWidget(this);
  bar->setObjectName("LogBar");
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(2, 2, 2, 2);
  row->setSpacing(4);
  edFilter = new QLineEdit(bar);
  edFilter->setObjectName("edFilter");
  edFilter->setPlaceholderText("Filter the log");
  edFilter->setClearButtonEnabled(true);
  edFilter->setMinimumWidth(120);
  // Shown by default; LoadSettings may override it from log/hexRows.
  chkDumps = new QCheckBox("Hex rows", bar);
  chkDumps->setObjectName("chkDumps");
  chkDumps->setChecked(true);
  chkDumps->setToolTip("Show the RCB / TCB rows, each PDU in hex");
  btnClear = MakeButton(bar, "btnClear", 44, "Clear");
  btnSave = MakeButton(bar, "btnSave", 44, "Save...");
  btnCopy = MakeButton(bar, "btnCopy", 44, "Copy");
  btnCopy->setToolTip("Copy the selected lines (Ctrl+A selects them all)");
  lblCap = new QLabel(bar);
  lblCap->setObjectName("lblCap");
  row->addWidget(edFilter, 1);
  row->addWidget(chkDumps);
  for (QPushButton* b : {btnClear, btnSave, btnCopy}) row->addWidget(b);
  row->addWidget(lblCap);

  // Beside the log: the counters and message table, the inspector and
  // the rate plot.
  auto* side = new QSplitter(Qt::Vertical, this);
  side->setObjectName("SidePanel");
  side->setChildrenCollapsible(false);
  auto* top = new QWidget(side);
  top->setObjectName("MessagesPane");
  auto* column = new QVBoxLayout(top);
  column->setContentsMargins(2, 0, 0, 0);
  column->setSpacing(2);
  lblCounters = MakeNote(top, "lblCounters");
  // The model is parented to the form rather than the table, and is later reached through
  // Messages.
  Messages = new TMessageModel(this);
  MessageTable = new QTableView(top);
  MessageTable->setObjectName("MessageTable");
  MessageTable->setModel(Messages);
  MessageTable->setSelectionBehavior(QAbstractItemView::SelectRows);
  MessageTable->setSelectionMode(QAbstractItemView::SingleSelection);
  MessageTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
  MessageTable->verticalHeader()->hide();
  MessageTable->verticalHeader()->setDefaultSectionSize(
      MessageTable->fontMetrics().height() + 4);
  MessageTable->horizontalHeader()->setStretchLastSection(true);
  // Wide enough for what each column holds, in the font at hand.
  const QFontMetrics fm = MessageTable->fontMetrics();
  // One sample string per column, in the order of TMessageModel::Column; each width is its advance
  // plus 12 pixels.
  const char* const widest[] = {
      "00:00:00.000 ", "620000001111 ", "Hello world", "000000 ",
      "accepted ",     "0123456789ab",  "DELIVRD ",    "RTT ms "};
  for (int column = 0; column < TMessageModel::kColumns; ++column)
    MessageTable->setColumnWidth(
        column, fm.horizontalAdvance(QString::fromLatin1(widest[column])) + 12);
  MessageTable->setWordWrap(false);
  column->addWidget(lblCounters, 0);
  column->addWidget(MessageTable, 1);
  Inspector = new QPlainTextEdit(side);
  Inspector->setObjectName("Inspector");
  Inspector->setReadOnly(true);
  Inspector->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  Inspector->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  Inspector->setFont(MemoFont());
  Inspector->setPlaceholderText(
      "Select a dump line or a message to see its PDUs");
  RatePlot = new TRatePlot(side);
  side->addWidget(top);
  side->addWidget(Inspector);
  side->addWidget(RatePlot);
  side->setStretchFactor(0, 2);
  side->setStretchFactor(1, 3);
  side->setStretchFactor(2, 1);

  Splitter = new QSplitter(Qt::Horizontal, this);
  Splitter->setObjectName("Splitter");
  // The side panel may be collapsed to zero width; OpenSidePanel reopens it when something needs
  // showing.
  Splitter->setChildrenCollapsible(true);
  Splitter->addWidget(Memo1);
  Splitter->addWidget(side);
  Splitter->setStretchFactor(0, 1);
  Splitter->setStretchFactor(1, 1);
  // Open from the start: the inspector is read beside the log.
  Splitter->setSizes({550, 450});
  Splitter->setMinimumHeight(120);

  // Trouble and the load-test summary, whole, in their own lines.
  NoteBar = new QWidget(this);
  NoteBar->setObjectName("NoteBar");
  auto* notes = new QVBoxLayout(NoteBar);
  notes->setContentsMargins(4, 2, 4, 2);
  notes->setSpacing(1);
  // Red text for alerts; both notes start hidden and ShowAlerts shows the alert label only while
  // it has text.
  AlertLabel = MakeNote(NoteBar, "AlertLabel");
  AlertLabel->setStyleSheet("color: #c80000;");
  SummaryLabel = MakeNote(NoteBar, "SummaryLabel");
  notes->addWidget(AlertLabel);
  notes->addWidget(SummaryLabel);
  // Hidden when empty, so the log has the room.
  AlertLabel->hide();
  SummaryLabel->hide();

  StatusBar = new QStatusBar(this);
  StatusBar->setObjectName("StatusBar");
  StatusBar->setSizeGripEnabled(false);
  RcxMark = new QLabel(StatusBar);
  RcxMark->setObjectName("RcxMark");
  TcxMark = new QLabel(StatusBar);
  TcxMark->setObjectName("TcxMark");
  StatusBar->addPermanentWidget(RcxMark);
  StatusBar->addPermanentWidget(TcxMark);

  connect(btnClear, &QPushButton::clicked, this, &TForm1::ClearLog);
  connect(btnSave, &QPushButton::clicked, this, [this] {
    const QString file = ChooseSaveFile();
    if (!file.isEmpty()) SaveLog(file);
  });
  connect(btnCopy, &QPushButton::clicked, this, &TForm1::CopyLog);
  connect(edFilter, &QLineEdit::textChanged, this, &TForm1::ApplyFilter);
  connect(chkDumps, &QCheckBox::toggled, this, [this](bool shown) {
    // Pending lines are flushed first so the new setting applies to them as well.
    FlushLog();
    Memo1->SetHideDumps(!shown);
  });
  // Arrow keys move through the lines too, so the inspector follows them.
  connect(Memo1, &TLogView::currentRowChanged, this, &TForm1::ShowPduOfRow);
  connect(Memo1, &TLogView::copyRequested, this, &TForm1::CopyLog);
  connect(
      MessageTable->selectionModel(), &QItemSelectionModel::currentRowChanged,
      this,
      [this](const QModelIndex& current) { ShowMessageRow(current.row()); });
  // Both links start as Closed with no reason, so the marks show grey and raise no alarm.
  ShowLinkState(smpp::TLinkId::Rcx, smpp::TLinkState::Closed, {});
  ShowLinkState(smpp::TLinkId::Tcx, smpp::TLinkState::Closed, {});
  ShowCounters();
}

void TForm1::FormCreate() {
  LoadTestRunning_ = false;
  SentCount_ = 0;
  ReceivedCount_ = 0;
}

void TForm1::Button2Click() {
  // Host is written into the client info before the checks below, so it stays updated even when a
  // check stops the bind.
  smpp::TSMPPClientInfo& info = SmppClient1->ClientInfo();
  info.Host = ToAnsi(edHost->text());
  bool ok = false;
  const int port = edPort->text().toInt(&ok);
  if (!ok) {
    ShowMessage(QStringLiteral("'%1' is not a valid integer value")
                    .arg(edPort->text()));
    return;
  }
  // A bind would cut these to their octets in silence, and the SMSC then
  // refuses a password the operator never typed.
  const struct {
    QLineEdit* edit;
    const char* field;
    int max;
  } limits[] = {{edUserID, "user ID (system_id)", 15},
                {edPassword, "password", 8},
                {edSystemType, "system type", 12}};
  // Limits are in octets of the ANSI text: a 9-octet password gives "The password is 9 characters
  // long; SMPP 3.4 allows at most 8." and no bind.
  for (const auto& l : limits) {
    const auto octets = static_cast<int>(ToAnsi(l.edit->text()).size());
    if (octets > l.max) {
      ShowMessage(QStringLiteral("The %1 is %2 characters long; SMPP 3.4 "
                                 "allows at most %3. Nothing was sent.")
                      .arg(QString::fromLatin1(l.field))
                      .arg(octets)
                      .arg(l.max));
      return;
    }
  }
  info.Port = port;
  info.SystemType = ToAnsi(edSystemType->text());
  info.UserID = ToAnsi(edUserID->text());
  info.Password = ToAnsi(edPassword->text());
  ApplyBindFields(info);
  // One enquire_link setting drives both the idle time and the timer interval on both links.
  const int keepAlive = Desktop.enquireLinkSeconds;
  SmppClient1->Rcx().rcxIdle = keepAlive;
  SmppClient1->Rcx().rcxTimerInterval = keepAlive;
  SmppClient1->Tcx().tcxIdle = keepAlive;
  SmppClient1->Tcx().tcxTimerInterval = keepAlive;
  // Counters restart on each bind, matching the struct's "since the last bind".
  Counters = {};
  countersDirty_ = true;
  try {
    // The transport is handed over on each bind, so edits from Advanced take effect at the next
    // Bind.
    SmppClient1->Transport() = Transport;
    SmppClient1->Connect();
  } catch (const std::exception& error) {
    // A changed host or port while a link is open: the socket refuses it.
    ShowMessage(QString::fromStdString(error.what()));
  }
}

void TForm1::Button3Click() { SmppClient1->Disconnect(); }

void TForm1::AdvancedClick() {
  // Edited on a copy; Transport and the label change only when the dialog is accepted.
  smpp::TTransportSettings edited = Transport;
  if (!EditTransport || !EditTransport(edited)) return;
  Transport = edited;
  ShowTransport();
}

void TForm1::ShowTransport() {
  lblTransport->setText(TAdvancedDialog::Summary(Transport));
  // The tooltip names the CA source only for TLS; without TLS it is cleared.
  lblTransport->setToolTip(
      Transport.Tls ? "CA: " + (Transport.CaFile.empty()
                                    ? QStringLiteral("the system's store")
                                    : QString::fromStdString(Transport.CaFile))
                    : QString());
}

void TForm1::Button1Click() {
  // ApplyAddressing also writes the submit TON/NPI into the client info, so it must run before any
  // send below.
  const auto [source, phone] =
      ApplyAddressing(ToAnsi(Desktop.source), ToAnsi(edPhone->text()));

  // Exact, case-sensitive: the combo box can be typed in.
  const QString kind = ComboBox1->currentText();
  const std::string text = ToAnsi(edMessage->text());
  std::vector<uint32_t> sequences;
  // Records the sequence of a numbered send and reports whether it went out, so each branch sets
  // `sent` the same way.
  const auto numbered = [&](std::optional<uint32_t> sequence) {
    if (sequence) sequences.push_back(*sequence);
    return sequence.has_value();
  };
  bool sent = true;
  QString shown = edMessage->text();
  if (kind == "Plain SMS")
    sent = numbered(SmppClient1->SendNumbered(source, phone, "", text));
  else if (kind == "Flash SMS")
    sent = numbered(SmppClient1->SendFlashNumbered(source, phone, "", text));
  else if (kind == "Unicode") {
    sent = numbered(
        SmppClient1->SendUnicodeNumbered(source, phone, "", kUnicodeSample));
    // The row shows the sample text decoded from the ANSI code page, not what the message edit
    // holds.
    shown = FromAnsi(kUnicodeSample);
  } else if (kind == "Nokia Logo")
    sent = SmppClient1->SendNokiaLogo(source, phone, "");
  else if (kind == "Long / Auto") {
    // Queued: it waits for a bind rather than fail, and its parts' answers
    // come as one result.
    const uint64_t request = SmppClient1->Submit(
        source, phone, edMessage->text().toStdString(), MessageOptions());
    sent = request != 0;
    // A queued request gets one row keyed by request number; its parts' sequences are tied to it
    // later by OnQueuedResult.
    if (sent) AddSentRow(0, request, shown);
    if (sent && SmppClient1->TcxState() != smpp::TLinkState::Bound)
      ShowAlert("Send", "Queued: it leaves once Tcx is bound");
  }
  // One row per part: each has its own answer and message id.
  for (uint32_t sequence : sequences) AddSentRow(sequence, 0, shown);
  // The log stays as it was; the operator still learns why nothing left.
  if (!sent)
    ShowAlert("Send",
              SmppClient1->TcxState() != smpp::TLinkState::Bound
                  ? QStringLiteral("Not sent: Tcx is not bound")
              : SmppClient1->LastSendError().empty()
                  ? QStringLiteral("Not sent: the message cannot be carried")
                  : "Not sent: " +
                        QString::fromStdString(SmppClient1->LastSendError()));
}

QString TForm1::ExecPictureDialog() {
  // Cancel, or an accept with no selection, gives an empty path, which Button6Click treats as
  // nothing chosen.
  if (OpenPictureDialog1->exec() != QDialog::Accepted) return {};
  const QStringList files = OpenPictureDialog1->selectedFiles();
  return files.isEmpty() ? QString() : files.first();
}

void TForm1::Button6Click() {
  const QString file = ChoosePictureFile();
  if (file.isEmpty()) return;
  try {
    // The picture stays loaded in the client and is used by later Nokia Logo sends.
    SmppClient1->Picture().LoadFromFile(file.toStdString());
  } catch (const std::exception& error) {
    // The picture keeps its former content.
    ShowMessage(QString::fromStdString(error.what()));
  }
}

void TForm1::ComboBox1Change() {
  Button6->setEnabled(ComboBox1->currentText() == "Nokia Logo");
  // Picking Nokia Logo opens the picture dialog at once; LoadSettings blocks signals to avoid this
  // at start-up.
  if (Button6->isEnabled()) Button6->click();
}

void TForm1::Button4Click() {
  // Checked before anything starts, so a bad duration cannot leave a load
  // test running with nothing to end it.
  bool ok = false;
  const int interval = Edit1->text().toInt(&ok);
  // A duration of 0 is allowed; Timer1 then ends the test at the first chance.
  if (!ok || interval < 0) {
    ShowMessage(
        QStringLiteral("'%1' is not a valid duration").arg(Edit1->text()));
    return;
  }
  LoadTestRunning_ = true;
  loadWindow_ = spWindow->value();
  // Read once: the edits may change while it runs.
  loadSource_ =
      ApplyAddressing(ToAnsi(Desktop.source), std::string(kLoadTestPhone))
          .first;
  // The message is captured once in each form the send paths need: ANSI for SendNumbered, UTF-8
  // for QueueMessage, and the edit's text for the rows.
  loadText_ = ToAnsi(edMessage->text());
  loadUtf8_ = edMessage->text().toStdString();
  loadShown_ = edMessage->text();
  loadOptions_ = MessageOptions();
  // Its rows keep their answers only: copying every submit as it leaves
  // costs the test a share of its rate.
  TraceSubmits(false);
  // Leftover submits from before the test would never meet a row while tracing is off.
  sentPdus_.clear();
  AddLine("Start at : " +
          QString::fromStdString(smpp::platform::LocalTimeText()));
  loadClock_.start();
  sentAt_.clear();
  queuedAt_.clear();
  roundTrips_.Clear();
  lastSampleNs_ = 0;
  // Starting from the current count makes the first rate sample cover only this test's sends.
  lastSampleCount_ = SentCount_;
  RatePlot->Clear();
  SummaryLabel->clear();
  SummaryLabel->hide();
  // At least 1, so a zero duration still gives the bar a range it can fill.
  LoadProgress->setRange(0, std::max(interval, 1));
  LoadProgress->setValue(0);
  btnStop->setEnabled(true);
  sampleTimer_->start();
  OpenSidePanel();
  // Ping-pong sends one submit now and the rest from PingPong on each transmitter-link event. A
  // window fills the client's queue with loadWindow_ requests, each final result queuing one more
  // in OnQueuedResult.
  if (loadWindow_ == 1) {
    LoadTestSend();
  } else {
    SmppClient1->Sending().Window = loadWindow_;
    SmppClient1->Sending().MaxPerSecond = Desktop.rateCap;
    for (int i = 0; i < loadWindow_; ++i) LoadTestQueue();
  }
  // Started last, so the measured duration begins after the first sends are issued.
  Timer1->setInterval(interval);
  Timer1->start();
}

void TForm1::LoadTestSend() {
  const auto sequence =
      SmppClient1->SendNumbered(loadSource_, kLoadTestPhone, "", loadText_);
  // A send the client refuses leaves no timestamp and no row; the caller still counts it in
  // PingPong.
  if (!sequence) return;
  // Keyed by sequence with the test clock in nanoseconds; OnSubmitResult turns it into a round
  // trip in milliseconds.
  sentAt_.insert(*sequence, loadClock_.nsecsElapsed());
  AddSentRow(*sequence, 0, loadShown_, kLoadTestPhoneText);
}

void TForm1::LoadTestQueue() {
  const uint64_t request = SmppClient1->QueueMessage(
      loadSource_, kLoadTestPhone, loadUtf8_, loadOptions_);
  if (request == 0) return;
  // Keyed by request, since a queued message has no sequence until it leaves.
  queuedAt_.insert(request, loadClock_.nsecsElapsed());
  AddSentRow(0, request, loadShown_, kLoadTestPhoneText);
}

void TForm1::OnQueuedResult(const smpp::TQueuedResult& r) {
  // A result with a sequence means a part has gone out: the row takes that sequence and the submit
  // PDU kept for it.
  const uint64_t row = Messages->ByRequest(r.request);
  if (row != 0 && r.sequence_number != 0) {
    Messages->Renumber(row, r.sequence_number);
    Messages->AddPdu(row, sentPdus_.take(r.sequence_number));
    // The last transmitter-link PDU is attached only when its sequence matches, i.e. when it is
    // this part's answer.
    if (lastTcxSeq_ == r.sequence_number) Messages->AddPdu(row, lastTcxPdu_);
  }
  // Each part's id; the request's own result settles the row.
  if (row != 0 && r.Final())
    SettleRow(row, r.outcome, r.command_status, r.message_id, false);
  // Only the request's final result feeds timing and refills the window; per-part results stop
  // here.
  if (!r.Final()) return;
  const auto it = queuedAt_.find(r.request);
  if (it == queuedAt_.end()) return;
  // Only accepted requests give a round trip and count as sent; other outcomes still free their
  // window slot.
  if (r.outcome == smpp::TQueuedOutcome::Accepted) {
    roundTrips_.Add(
        static_cast<double>(loadClock_.nsecsElapsed() - it.value()) / 1e6);
    if (LoadTestRunning_) ++SentCount_;
  }
  queuedAt_.erase(it);
  // Each finished request starts one more, keeping loadWindow_ requests in flight until the test
  // ends.
  if (LoadTestRunning_) LoadTestQueue();
}

// The timer end reports the configured duration; StopLoadTest reports the elapsed time instead.
void TForm1::Timer1Timer() { EndLoadTest(Timer1->interval()); }

void TForm1::StopLoadTest() {
  if (LoadTestRunning_) EndLoadTest(loadClock_.elapsed());
}

void TForm1::EndLoadTest(qint64 ms) {
  // Cleared first, so answers still arriving no longer start sends or count as sent.
  LoadTestRunning_ = false;
  pacedSend_->stop();
  // Restores submit tracing, so sends after the test get their PDUs again.
  TraceSubmits(true);
  Timer1->stop();
  sampleTimer_->stop();
  // What has not left yet never will; answers still on the way are logged.
  if (loadWindow_ > 1) SmppClient1->ClearQueue();
  // The cap is the test's; other sends go as fast as the window allows.
  SmppClient1->Sending().MaxPerSecond = 0;
  btnStop->setEnabled(false);
  LoadProgress->setValue(LoadProgress->maximum());
  // Taken before SentCount_ is reset below; the summary and the rate plot's mean use this
  // snapshot.
  const int32_t sent = SentCount_;
  const double seconds = static_cast<double>(loadClock_.nsecsElapsed()) / 1e9;
  AddLine(
      QStringLiteral("Send %1 in %2 milisecond(s) ").arg(SentCount_).arg(ms));
  SentCount_ = 0;
  AddLine("Stop at : " +
          QString::fromStdString(smpp::platform::LocalTimeText()));

  const TLatencySummary rtt = roundTrips_.Summary();
  // Qt's arg fills the lowest-numbered placeholder left, so the eighth arg lands in %8 right after
  // "msg/s", e.g. ", window 50", or nothing for ping-pong.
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
  SummaryLabel->setToolTip(
      "The last load test; Save puts it at the head of the saved log");
  SummaryLabel->show();
  // The mean uses the clock's elapsed time, which can differ from the reported duration `ms`.
  RatePlot->SetMean(seconds > 0 ? static_cast<double>(sent) / seconds : 0.0);
  FlushLog();
}

// Rate since the last sample: 50 more sends in 0.25 s plots 200 msg/s. dt can be 0 right after a
// reset, and such a sample is skipped.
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
  // A row waiting for this sequence takes the answer PDU, when it was the last seen on the
  // transmitter link, and its settled state.
  if (const uint64_t row = Messages->BySequence(r.sequence_number)) {
    if (lastTcxSeq_ == r.sequence_number) Messages->AddPdu(row, lastTcxPdu_);
    SettleRow(row, r.outcome, r.command_status, r.message_id, true);
  }
  // Only load-test sends are in sentAt_; their accepted answers add a round trip, and every answer
  // frees the entry.
  const auto it = sentAt_.find(r.sequence_number);
  if (it != sentAt_.end()) {
    if (r.outcome == smpp::TSubmitOutcome::Accepted)
      roundTrips_.Add(
          static_cast<double>(loadClock_.nsecsElapsed() - it.value()) / 1e6);
    sentAt_.erase(it);
  }
  // Accepted answers raise no alert; any other outcome shows the command name, sequence number,
  // outcome and, when non-zero, the status name.
  if (r.outcome == smpp::TSubmitOutcome::Accepted) return;
  QString text = QStringLiteral("%1 %2 %3")
                     .arg(QString::fromLatin1(smpp::CommandName(r.command_id)))
                     .arg(r.sequence_number)
                     .arg(OutcomeText(r.outcome));
  if (r.command_status != 0)
    text += " : " + QString::fromLatin1(smpp::StatusName(r.command_status));
  ShowAlert("Send", text);
}

QString TForm1::OutcomeText(smpp::TOutcome outcome) {
  // Shared, not built per message.
  static const QString kNames[] = {QStringLiteral("accepted"),
                                   QStringLiteral("refused"),
                                   QStringLiteral("nacked"),
                                   QStringLiteral("timed out"),
                                   QStringLiteral("lost with the link"),
                                   QStringLiteral("throttled"),
                                   QStringLiteral("cancelled")};
  // Indexed by the outcome's numeric value, so the names must follow the enum's order; a value
  // past the list gives an empty string.
  const auto i = static_cast<std::size_t>(outcome);
  return i < std::size(kNames) ? kNames[i] : QString();
}

void TForm1::AddSentRow(uint32_t sequence, uint64_t request,
                        const QString& text, const QString& destination) {
  // An empty destination means the phone edit's current text. Every row counts as one submit, so a
  // message sent in parts counts once per part.
  const uint64_t row = Messages->AddSent(
      destination.isEmpty() ? edPhone->text() : destination, text, sequence,
      request, QDateTime::currentMSecsSinceEpoch());
  // A direct send's submit was written before its number was known.
  if (sequence != 0) Messages->AddPdu(row, sentPdus_.take(sequence));
  ++Counters.submitted;
  countersDirty_ = true;
}

void TForm1::SettleRow(uint64_t row, smpp::TOutcome outcome, uint32_t status,
                       const std::string& messageId, bool last) {
  // The answer text joins the outcome with the status name, e.g. "refused: " followed by the
  // status, when the status is non-zero.
  QString answer = OutcomeText(outcome);
  if (status != 0)
    answer += ": " + QString::fromLatin1(smpp::StatusName(status));
  Messages->Answer(row, outcome == smpp::TOutcome::Accepted, answer,
                   QString::fromStdString(messageId),
                   QDateTime::currentMSecsSinceEpoch(), last);
  // A non-final part only records its answer and message id; the counters move once per row, on
  // its last answer.
  if (!last) return;
  switch (outcome) {
    case smpp::TOutcome::Accepted:
      ++Counters.accepted;
      break;
    case smpp::TOutcome::Refused:
    case smpp::TOutcome::Nacked:
      ++Counters.refused;
      break;
    case smpp::TOutcome::TimedOut:
      ++Counters.timedOut;
      break;
    // Every other outcome counts as lost, throttled and cancelled included.
    default:
      ++Counters.lost;
  }
  countersDirty_ = true;
}

void TForm1::OnMessageResult(const smpp::TMessageResult& m) {
  const uint64_t row = Messages->ByRequest(m.request);
  if (row == 0) return;
  // The first failed part, when there is one, decides the row's outcome; otherwise the whole
  // message counts as accepted.
  const smpp::TQueuedResult* failed = m.Failed();
  SettleRow(row, failed ? failed->outcome : smpp::TOutcome::Accepted,
            failed ? failed->command_status : 0, {}, true);
}

void TForm1::TraceSubmits(bool on) {
  // OnWire set or cleared; the load test clears it to spare copying every submit.
  if (on)
    SmppClient1->OnWire = [this](smpp::TSmppClient*,
                                 const smpp::TWireEvent& e) { OnWire(e); };
  else
    SmppClient1->OnWire = nullptr;
}

void TForm1::OnWire(const smpp::TWireEvent& e) {
  // Submits only: their rows show them. Kept by number until the answer
  // names it; a window's worth at most.
  if (!e.outgoing || e.pdu.size() < 16) return;
  // Reads a big-endian header word: offset 4 is command_id and offset 12 the sequence number.
  const auto word = [&](std::size_t at) {
    return qFromBigEndian<quint32>(e.pdu.data() + at);
  };
  if (word(4) != smpp::SUBMIT_SM) return;
  const QByteArray pdu(reinterpret_cast<const char*>(e.pdu.data()),
                       static_cast<qsizetype>(e.pdu.size()));
  // When the row already exists the PDU goes straight to it; otherwise it waits for AddSentRow
  // under its sequence.
  if (const uint64_t row = Messages->BySequence(word(12))) {
    Messages->AddPdu(row, pdu);
    return;
  }
  // At the cap the whole map is dropped at once, not only the oldest entry.
  if (sentPdus_.size() >= kSentPduCap) sentPdus_.clear();
  sentPdus_.insert(word(12), pdu);
}

void TForm1::OnReceipt(const smpp::TDeliveryReceipt& r) {
  ++Counters.receipts;
  countersDirty_ = true;
  // The receipted_message_id TLV is preferred; without it the id from the receipt text is used.
  const std::string& id =
      r.receipted_message_id.empty() ? r.id : r.receipted_message_id;
  const uint64_t row = Messages->ByMessageId(QString::fromStdString(id));
  // A receipt for a message not in the table still counts above but changes no row.
  if (row == 0) return;
  Messages->AddPdu(row, lastInboundPdu_);
  // Without a stat word the numeric state is shown, e.g. "state 2".
  Messages->Receipt(row, r.stat.empty()
                             ? QStringLiteral("state %1").arg(r.state)
                             : QString::fromStdString(r.stat));
}

void TForm1::ShowCounters() {
  // Cleared before drawing, so a change during the redraw marks the counters dirty again.
  countersDirty_ = false;
  lblCounters->setText(Counters.Text());
}

void TForm1::ShowMessageRow(int row) {
  // RowAt gives null for a row that no longer exists, so a stale selection shows nothing.
  const TMessageRow* m = Messages->RowAt(row);
  if (!m) return;
  QStringList text;
  text << QStringLiteral("Message to %1, sent %2: %3")
              .arg(m->destination, TMessageModel::TimeOfDay(*m),
                   m->answer.isEmpty() ? QStringLiteral("waiting") : m->answer);
  if (!m->messageIds.isEmpty()) text << "message_id " + m->messageIds;
  if (!m->receipt.isEmpty()) text << "receipt " + m->receipt;
  if (m->pdus.empty()) text << "(no PDU kept for it)";
  // Each kept PDU is described after a blank line, in the order the row stored them.
  for (const QByteArray& pdu : m->pdus) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(pdu.constData());
    text << QString()
         << QString::fromStdString(smpp::DescribePduText(
                std::span(bytes, static_cast<std::size_t>(pdu.size()))));
  }
  Inspector->setPlainText(text.join('\n'));
  OpenSidePanel();
}

smpp::TMessageOptions TForm1::MessageOptions() const {
  smpp::TMessageOptions o;
  o.encoding = Desktop.encoding;
  o.split = Desktop.split;
  o.registered_delivery = static_cast<uint8_t>(Desktop.registeredDelivery);
  // Minutes become seconds for the relative validity, e.g. 90 gives 5400; zero or less leaves
  // validity empty.
  if (Desktop.validityMinutes > 0) {
    const auto v = smpp::RelativeValidity(
        static_cast<uint32_t>(Desktop.validityMinutes) * 60);
    o.validity.assign(v.data(), v.size());
  }
  return o;
}

std::pair<std::string, std::string> TForm1::ApplyAddressing(
    const std::string& source, const std::string& destination) {
  // The first destination of a comma list decides.
  const smpp::TAddress from = smpp::AddressType(source);
  // A comma list is sent as typed, while TON/NPI come from its first address only.
  const bool list = destination.find(',') != std::string::npos;
  const smpp::TAddress to =
      smpp::AddressType(destination.substr(0, destination.find(',')));
  smpp::TSMPPClientInfo& info = SmppClient1->ClientInfo();
  // A negative setting means automatic: the TON/NPI AddressType derived from the address itself.
  info.submit_source_addr_ton =
      Desktop.sourceTon < 0 ? from.ton : Desktop.sourceTon;
  info.submit_source_addr_npi =
      Desktop.sourceNpi < 0 ? from.npi : Desktop.sourceNpi;
  info.submit_dest_addr_ton = Desktop.destTon < 0 ? to.ton : Desktop.destTon;
  info.submit_dest_addr_npi = Desktop.destNpi < 0 ? to.npi : Desktop.destNpi;
  // A '+' never goes in the PDU; the TON says international.
  return {from.address, list ? destination : to.address};
}

void TForm1::ApplyBindFields(smpp::TSMPPClientInfo& info) const {
  info.BindAddress.ton = static_cast<uint8_t>(Desktop.bindTon);
  info.BindAddress.npi = static_cast<uint8_t>(Desktop.bindNpi);
  // Applied only at bind time, from Button2Click.
  info.BindAddress.range = ToAnsi(Desktop.addressRange);
}

void TForm1::Timer2Timer() {
  setWindowTitle(QString::number(ReceivedCount_) + " SMS receive");
}

QByteArray TForm1::LastPdu(smpp::TSMPPConnection& link) {
  int32_t n = 0;
  // ReadBinData writes the length into n; the clamp keeps a negative or oversized n within the
  // buffer copied out.
  link.ReadBinData(n, binData_.data(), kBinDataMaxIndex);
  return QByteArray(reinterpret_cast<const char*>(binData_.data()),
                    std::clamp<int32_t>(n, 0, kBinDataMaxIndex + 1));
}

// The count and the raw bytes belong to a line only when a PDU caused the
// event (the dump is then set); other lines would show stale ones.
void TForm1::SmppClient1RcxOnData(smpp::TSmppClient*) {
  // Counts every receiving-link event, including ones no PDU caused.
  ++ReceivedCount_;
  smpp::TSMPPConnectionRcx& rcx = SmppClient1->Rcx();
  const bool fromPdu = !rcx.rcxBinData.empty();
  const QByteArray pdu = fromPdu ? LastPdu(rcx) : QByteArray();
  const QString count = fromPdu ? QString::number(pdu.size()) : QString();
  // Both lines carry the PDU, so selecting either shows it in the inspector; the second is marked
  // as a dump so Hex rows can hide it.
  AddLine(count + " RCX: " + FromAnsi(rcx.rcxData), pdu);
  AddLine(" RCB: " + QString::fromLatin1(rcx.rcxBinData), pdu, true);
  // Runs after the log lines; OnSubmitResult, OnQueuedResult and OnReceipt read what it stores.
  NotePdu(smpp::TLinkId::Rcx, pdu);
}

void TForm1::SmppClient1TcxOnData(smpp::TSmppClient*) {
  smpp::TSMPPConnectionTcx& tcx = SmppClient1->Tcx();
  const bool fromPdu = !tcx.tcxBinData.empty();
  const QByteArray pdu = fromPdu ? LastPdu(tcx) : QByteArray();
  const QString count = fromPdu ? QString::number(pdu.size()) : QString();
  AddLine(count + " TCX : " + FromAnsi(tcx.tcxData), pdu);
  AddLine(count + " TCB : " + QString::fromLatin1(tcx.tcxBinData), pdu, true);
  NotePdu(smpp::TLinkId::Tcx, pdu);
  // One transceiver link: its incoming messages and receipts count as
  // received, and are no answer for the load test to go on from.
  if (SmppClient1->BindMode() == smpp::TBindMode::Transceiver &&
      (tcx.tcxData.starts_with("+DELIVER") ||
       tcx.tcxData.starts_with("+QUERY_RES"))) {
    // Such PDUs are not answers to the test's submits, so they must not trigger the next ping-pong
    // send.
    ++ReceivedCount_;
    return;
  }
  // In ping-pong mode any other transmitter-link event sends the next submit.
  if (LoadTestRunning_ && loadWindow_ == 1) PingPong();
}

void TForm1::PingPong() {
  // Under a rate cap the next submit waits for its turn; meanwhile other
  // events start none.
  if (pacedSend_->isActive()) return;
  // With a cap, send n + 1 is due at (n + 1) * 1000 / cap ms. At cap 200 with 9 sent, it is due at
  // 50 ms; at 42 ms the send waits 8 ms.
  const double cap = Desktop.rateCap;
  if (cap > 0) {
    const double dueMs = (SentCount_ + 1) * 1000.0 / cap;
    const qint64 waitMs = std::llround(dueMs) - loadClock_.elapsed();
    if (waitMs > 0) {
      pacedSend_->start(static_cast<int>(waitMs));
      return;
    }
  }
  // The ping-pong: every transmitter-link event submits the next one.
  LoadTestSend();
  // Counted here, not in LoadTestSend, so a paced send counts when it fires.
  ++SentCount_;
}

void TForm1::NotePdu(smpp::TLinkId link, const QByteArray& pdu) {
  // Shorter than a header: nothing to note, and the last-PDU fields keep their previous values.
  if (pdu.size() < 16) return;
  const auto word = [&](int at) {
    return qFromBigEndian<quint32>(pdu.constData() + at);
  };
  const uint32_t command = word(4);
  if (link == smpp::TLinkId::Tcx) {
    // Kept for OnSubmitResult and OnQueuedResult, which attach it only when its sequence matches
    // the result's.
    lastTcxPdu_ = pdu;
    lastTcxSeq_ = word(12);
  }
  // Receipts and MO come on the receiving link, or on the one transceiver.
  if (command == smpp::DELIVER_SM || command == smpp::DATA_SM)
    lastInboundPdu_ = pdu;
  // A refused bind's status, for the link's mark and alert.
  const uint32_t bindResp[] = {smpp::BIND_RECEIVER_RESP,
                               smpp::BIND_TRANSMITTER_RESP,
                               smpp::BIND_TRANSCEIVER_RESP};
  // Status 0 clears the stored reason; ShowLinkState appends a non-empty one to a "bind refused"
  // close.
  if (std::find(std::begin(bindResp), std::end(bindResp), command) !=
      std::end(bindResp))
    bindStatus_[static_cast<int>(link)] =
        word(8) == 0 ? QString()
                     : QString::fromLatin1(smpp::StatusName(word(8)));
}

void TForm1::AddLine(QString line, const QByteArray& pdu, bool dump) {
  // The first line of a burst starts the timer; later ones wait for the same flush.
  if (!flushTimer_->isActive()) flushTimer_->start();
  // A text's own line breaks start rows of their own, without a time, and a
  // no-break space reads as a space: what Save and Copy have always given.
  const auto odd = [](QChar c) {
    // Only lines that need it are rewritten, sparing the common case a copy.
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
    // "a\r\nb" becomes rows "HH:mm:ss.zzz a" and "b": only the first gets the time, and each row
    // carries the same PDU and dump flag.
    rest = line.split(u'\n');
    line = rest.takeFirst();
  }
  // Sized once, so the kept line holds no spare capacity.
  QString text(kTimeOfDayLength + line.size(), Qt::Uninitialized);
  // The uninitialized buffer is filled completely: 13 characters of time, then the line copied
  // after them.
  WriteTimeOfDay(text.data());
  std::copy_n(line.constData(), line.size(), text.data() + kTimeOfDayLength);
  pending_.push_back({std::move(text), pdu, dump});
  for (QString& part : rest) pending_.push_back({std::move(part), pdu, dump});
}

void TForm1::FlushLog() {
  flushTimer_->stop();
  // The table and the counters lay out more than the log: during a load
  // test a few times a second is enough.
  if (!LoadTestRunning_ || !lastPublish_.isValid() ||
      lastPublish_.elapsed() >= kPublishMs) {
    // Restarted on publishing, so during a load test the next publish waits at least kPublishMs.
    lastPublish_.start();
    Messages->Publish();
    if (countersDirty_) ShowCounters();
  }
  if (pending_.empty()) return;
  Memo1->Append(pending_);
}

// A full log reuses its dropped lines' memory for the new ones, so only a
// cleared log has much to give back; at most once a second, as trimming
// walks the whole heap.
void TForm1::ReleaseDroppedLines() {
  // The timestamp is updated on every non-skipped call, even where there is no malloc_trim.
  if (lastTrim_.isValid() && lastTrim_.elapsed() < 1000) return;
  lastTrim_.start();
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

void TForm1::ApplyFilter() {
  // Pending lines are flushed first so the new filter applies to them as well.
  FlushLog();
  Memo1->SetFilter(edFilter->text());
}

void TForm1::ClearLog() {
  // Unflushed lines go too, so nothing from before the clear appears after it.
  pending_.clear();
  flushTimer_->stop();
  Memo1->Clear();
  Inspector->clear();
  ReleaseDroppedLines();
}

void TForm1::SetLogCap(int lines) {
  // At least one line; the label and tooltip follow the new cap.
  logCap_ = std::max(lines, 1);
  Memo1->SetCap(logCap_);
  lblCap->setText(QStringLiteral("keeps %1 lines").arg(logCap_));
  lblCap->setToolTip(
      "The oldest lines go first; [log] maxLines in the settings");
}

QString TForm1::LogText() const { return Memo1->Text(); }

bool TForm1::SaveLog(const QString& file) {
  // Flushed first, so lines still waiting in pending_ are saved too.
  FlushLog();
  // QSaveFile writes to a temporary file and replaces the target only on commit, so a failed save
  // leaves an existing file as it was.
  QSaveFile out(file);
  if (!out.open(QIODevice::WriteOnly | QIODevice::Text)) {
    ShowMessage(
        QStringLiteral("Cannot write %1: %2").arg(file, out.errorString()));
    return false;
  }
  // The rows carry the time of day only.
  out.write(("# Smpp Client log, saved " +
             QDateTime::currentDateTime().toString(Qt::ISODate) + "\n")
                .toUtf8());
  if (!SummaryLabel->text().isEmpty())
    out.write(("# " + SummaryLabel->text() + "\n").toUtf8());
  // Row by row: a full log is never copied into one string.
  for (int r = 0, rows = Memo1->RowCount(); r < rows; ++r) {
    // Saves what Memo1 holds, one text row per line, whether or not the filter or Hex rows hide it
    // on screen.
    out.write(Memo1->Row(r).text.toUtf8());
    out.write("\n");
  }
  if (!out.commit()) {
    ShowMessage(
        QStringLiteral("Cannot write %1: %2").arg(file, out.errorString()));
    return false;
  }
  return true;
}

void TForm1::CopyLog() {
  FlushLog();
  // The whole log would be a hundred thousand rows in one string.
  if (!Memo1->HasSelection()) {
    StatusBar->showMessage(
        "Nothing selected, nothing copied: click a line, Shift+click or "
        "Ctrl+A to select",
        kAlertMs);
    return;
  }
  // Only the selected lines reach the clipboard; the text comes from the log view.
  QApplication::clipboard()->setText(Memo1->SelectedText());
}

QString TForm1::ExecSaveDialog() {
  // Suggests a name stamped with the local time, e.g. smpp-log-20240101-120000.txt; cancel returns
  // an empty path and nothing is saved.
  return QFileDialog::getSaveFileName(
      this, "Save the log",
      "smpp-log-" + QDateTime::currentDateTime().toString("yyyyMMdd-HHmmss") +
          ".txt",
      "Text files (*.txt);;All files (*)");
}

void TForm1::OpenSidePanel() {
  const QList<int> sizes = Splitter->sizes();
  // Changes sizes only when the side panel is collapsed to zero, so a width the operator set is
  // kept.
  if (sizes.size() < 2 || sizes[1] > 0) return;
  const int total = sizes[0] + sizes[1];
  // Gives the log three fifths: with 1000 pixels in all, 600 for the log and 400 for the side
  // panel.
  Splitter->setSizes({total * 3 / 5, total - total * 3 / 5});
}

void TForm1::ShowPduOfRow(int row) {
  if (row < 0 || row >= Memo1->RowCount()) return;
  const QByteArray& pdu = Memo1->Row(row).pdu;
  // Lines no PDU caused carry none and leave the inspector as it was.
  if (pdu.isEmpty()) return;
  const auto* bytes = reinterpret_cast<const uint8_t*>(pdu.constData());
  Inspector->setPlainText(QString::fromStdString(smpp::DescribePduText(
      std::span(bytes, static_cast<std::size_t>(pdu.size())))));
  OpenSidePanel();
}

void TForm1::ShowLinkState(smpp::TLinkId link, smpp::TLinkState state,
                           const std::string& reason) {
  TMark& m = marks_[static_cast<int>(link)];
  // A link the user closed is quiet; any other close is an alarm.
  m.alarm = state == smpp::TLinkState::Closed && !reason.empty() &&
            reason != "disconnect" && reason != "unbind_resp";
  // Each state change restarts the retry countdown; ShowMark starts it again when it sees the
  // retry timer running.
  m.state = state;
  m.retrySeen.invalidate();
  // A close reason sticks until the link is bound, so the mark can still show why it went down.
  if (state == smpp::TLinkState::Closed && !reason.empty()) {
    m.reason = QString::fromStdString(reason);
    // A refused bind says which status refused it.
    const QString status = bindStatus_[static_cast<int>(link)];
    if (reason == "bind refused" && !status.isEmpty())
      m.reason += " : " + status;
  }
  if (state == smpp::TLinkState::Bound) m.reason.clear();
  // Alarms raise an alert under the link's name; binding again drops it. Other state changes leave
  // an existing alert until it expires.
  if (m.alarm)
    ShowAlert(QString::fromLatin1(smpp::LinkName(link)),
              QStringLiteral("%1 down : %2")
                  .arg(QString::fromLatin1(smpp::LinkName(link)), m.reason));
  else if (state == smpp::TLinkState::Bound)
    DropAlert(QString::fromLatin1(smpp::LinkName(link)));
  // Shown at once, and again on the next event-loop pass, when the client's retry timer has been
  // started.
  ShowMark(link);
  // The component plans its retry after telling the close.
  QTimer::singleShot(0, this, [this, link] { ShowMark(link); });
}

void TForm1::ShowMark(smpp::TLinkId link) {
  TMark& m = marks_[static_cast<int>(link)];
  QLabel* mark = link == smpp::TLinkId::Rcx ? RcxMark : TcxMark;
  const QString state = QString::fromLatin1(smpp::LinkStateName(m.state));
  QString word = state;
  if (m.state == smpp::TLinkState::Closed) {
    // The timer's remaining time is not read: the countdown runs from when this method first saw
    // it running, and restarts when its interval changes.
    const smpp::TSimpleTimer& retry = link == smpp::TLinkId::Rcx
                                          ? SmppClient1->RcxRetryTimer()
                                          : SmppClient1->TcxRetryTimer();
    if (retry.Running() && !SmppClient1->Disconnecting()) {
      if (!m.retrySeen.isValid() || m.retryMs != retry.Interval()) {
        m.retrySeen.start();
        m.retryMs = retry.Interval();
      }
      const qint64 left =
          std::max<qint64>(0, m.retryMs - m.retrySeen.elapsed());
      // Rounded up: with a 5000 ms interval and 1200 ms passed, 3800 ms are left and the mark
      // reads "Retrying in 4 s".
      word = QStringLiteral("Retrying in %1 s").arg((left + 999) / 1000);
    } else {
      m.retrySeen.invalidate();
    }
  }
  // The reason stays beside the mark until the link binds again.
  // A refused bind shows its status; other reasons are short already.
  QString text = word;
  // Only the part after the last " : " is shown: for "bind refused : X" the mark shows X, while
  // the tooltip keeps the whole reason.
  if (!m.reason.isEmpty() && m.state != smpp::TLinkState::Bound)
    text += " : " + m.reason.section(" : ", -1);
  const QString html =
      MarkHtml(smpp::LinkName(link), text, StateColor(m.state, m.alarm));
  // Set only on change, since RefreshNotes calls this every kMarkMs even when nothing moved.
  if (mark->text() != html) mark->setText(html);
  mark->setProperty("state", state);
  mark->setProperty("mark", word);
  mark->setProperty("alarm", m.alarm);
  mark->setToolTip(QStringLiteral("%1 %2%3").arg(
      QString::fromLatin1(smpp::LinkName(link)), word,
      m.reason.isEmpty() ? QString() : " ; last reason: " + m.reason));
}

void TForm1::RefreshNotes() {
  // Both marks are redrawn on every tick, so a running countdown advances without link events.
  ShowMark(smpp::TLinkId::Rcx);
  ShowMark(smpp::TLinkId::Tcx);
  bool expired = false;
  // Erased while iterating; erase returns the next entry, so none is skipped.
  for (auto it = alerts_.begin(); it != alerts_.end();) {
    if (it->shown.elapsed() >= kAlertMs) {
      it = alerts_.erase(it);
      expired = true;
    } else {
      ++it;
    }
  }
  if (expired) ShowAlerts();
}

void TForm1::ShowAlert(const QString& source, const QString& text) {
  // One alert per source: a new one replaces the old text and restarts its time.
  TAlert& a = alerts_[source];
  a.text = text;
  a.shown.start();
  ShowAlerts();
}

void TForm1::DropAlert(const QString& source) {
  // Redrawn only when something was removed.
  if (alerts_.remove(source) > 0) ShowAlerts();
}

void TForm1::ShowAlerts() {
  QStringList lines;
  for (const TAlert& a : alerts_) lines << a.text;
  const QString text = lines.join('\n');
  AlertLabel->setText(text);
  AlertLabel->setToolTip(text);
  // The label takes space only while some alert is active.
  AlertLabel->setVisible(!text.isEmpty());
}

QString TForm1::Alert() const { return AlertLabel->text(); }

void TForm1::LoadSettings() {
  // The application's default settings store, not the ini file the password may come from.
  QSettings s;
  const auto text = [&](QLineEdit* edit, const char* key) {
    // Only keys present overwrite the defaults the edits were created with.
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
  Desktop.Load(s);
  // Any stored value other than "transceiver", or none, means two links.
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
  // Goes through SetLogCap, so a stored value below 1 becomes 1 and the cap label is filled.
  SetLogCap(s.value("log/maxLines", kDefaultLogCap).toInt());
  chkDumps->setChecked(s.value("log/hexRows", true).toBool());
  // The size and panes of the layout that grows; what an older version
  // kept (window/geometry: the small fixed window) is left alone, so an
  // upgrade opens at the default size too.
  if (s.contains("window/layout2/geometry"))
    restoreGeometry(s.value("window/layout2/geometry").toByteArray());
  // The splitter state saved here overrides the opening 550/450 split.
  if (s.contains("window/layout2/splitter"))
    Splitter->restoreState(s.value("window/layout2/splitter").toByteArray());
}

void TForm1::SaveSettings() const {
  // The password is never written here; ReadPasswordSetting supplies it at start.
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
  Desktop.Save(s);
  s.setValue("log/hexRows", chkDumps->isChecked());
  s.setValue("log/maxLines", logCap_);
  s.setValue("window/layout2/geometry", saveGeometry());
  s.setValue("window/layout2/splitter", Splitter->saveState());
}

void TForm1::closeEvent(QCloseEvent* event) {
  // Saved on each close, before the base class handles the event.
  SaveSettings();
  QWidget::closeEvent(event);
}

bool ApplyCommandLine(TForm1& form, const QStringList& arguments,
                      QString* error) {
  // QCommandLineParser treats the first argument as the program name, so `arguments` is expected
  // to begin with it.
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
  // An unknown option or one missing its value fails here, and the form is left untouched.
  if (!parser.parse(arguments)) {
    if (error) *error = parser.errorText();
    return false;
  }
  const QString mode = parser.value(bindMode);
  // Validated before anything is applied, so a bad mode changes no field.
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
  // The transport label is refreshed, since TLS, CA and mode may have changed.
  form.ShowTransport();
  return true;
}
