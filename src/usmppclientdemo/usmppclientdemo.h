// The demo's main window: binds one TSmppClient, sends each kind of message,
// logs every event of both links and runs the timed SUBMIT_SM load test.
// Around the original controls: link marks, a capped time-stamped log with
// filter, save and copy, a PDU inspector, a rate plot and kept settings.
#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "advanced.h"
#include "loadtest.h"
#include "logview.h"
#include "messages.h"
#include "smppclient/smppclient.h"

class QCheckBox;
class QComboBox;
class QFileDialog;
class QFrame;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QSpinBox;
class QPushButton;
class QSplitter;
class QStatusBar;
class QTableView;
class QTimer;
class TRatePlot;

class TForm1 : public QWidget {
  Q_OBJECT

 public:
  // Reads the placeholder password from `settingsFile` (see
  // ReadPasswordSetting).
  explicit TForm1(QWidget* parent = nullptr,
                  const QString& settingsFile = DefaultSettingsFile());
  ~TForm1() override;

  // The first start's size, within the screen.
  static QSize DefaultSize() { return {1000, 650}; }
  // usmppclientdemo.ini beside the executable.
  static QString DefaultSettingsFile();
  // SMPPDEMO_PASSWORD when set, else [connection] password of the ini
  // file, else empty.
  static QString ReadPasswordSetting(const QString& settingsFile);

  // Handlers, named after their control and event.
  void FormCreate();
  void Button1Click();
  void Button2Click();
  void Button3Click();
  void Button4Click();
  void Button6Click();
  void ComboBox1Change();
  void Timer1Timer();
  void Timer2Timer();
  void SmppClient1RcxOnData(smpp::TSmppClient* Sender);
  void SmppClient1TcxOnData(smpp::TSmppClient* Sender);
  // Opens the advanced settings (TLS, CA file, bind mode).
  void AdvancedClick();

  // Appends what is still pending to Memo1 now.
  void FlushLog();
  void ReleaseDroppedLines();

  // Ends a running load test now and reports it as the timer would.
  void StopLoadTest();
  void ClearLog();
  // Writes the lines shown (the filter applies) to a file; false when it
  // cannot be written (and ShowMessage says why).
  bool SaveLog(const QString& file);
  // The selected lines; with none, nothing (the status bar says so).
  void CopyLog();
  int LogCap() const { return logCap_; }
  // The kept-lines limit; the oldest lines go first.
  void SetLogCap(int lines);
  // The log's lines as shown (the filter applies), one per line.
  QString LogText() const;
  // The alerts shown above the status bar, one line per source (each link,
  // the sends); "" when none. Each runs out on its own.
  QString Alert() const;

  // Settings kept between runs (QSettings of the application); never the
  // password.
  void LoadSettings();
  void SaveSettings() const;

  bool LoadTestRunning() const { return LoadTestRunning_; }
  int32_t SentCount() const { return SentCount_; }
  int32_t ReceivedCount() const { return ReceivedCount_; }

  // Seams so nothing waits for a human: the picture dialog gives a file
  // name (empty when cancelled); ShowMessage reports an error.
  std::function<QString()> ChoosePictureFile;
  std::function<void(const QString&)> ShowMessage;
  // The file to save the log to; empty when cancelled.
  std::function<QString()> ChooseSaveFile;
  // Edits the transport settings (the Advanced dialog); false when
  // cancelled.
  std::function<bool(smpp::TTransportSettings&)> EditTransport;

  // TLS and the bind mode, handed to the component at Bind; kept between
  // runs.
  smpp::TTransportSettings Transport;
  // Shows Transport's summary beside the Advanced button.
  void ShowTransport();
  // Addressing, message fields and the keep-alive, from the Advanced dialog
  // as well; kept between runs.
  TDesktopSettings Desktop;
  // Since the last Bind.
  TMessageCounters Counters;

  std::unique_ptr<smpp::TSmppClient> SmppClient1;

  TLogView* Memo1 = nullptr;
  QFrame* Panel1 = nullptr;
  QGroupBox* GroupBox2 = nullptr;
  QLabel* Label1 = nullptr;
  QLineEdit* edPhone = nullptr;
  QLabel* Label7 = nullptr;
  QLineEdit* edMessage = nullptr;
  QPushButton* Button6 = nullptr;
  QComboBox* ComboBox1 = nullptr;
  QPushButton* Button1 = nullptr;
  QFrame* Bevel1 = nullptr;
  QLabel* Label8 = nullptr;
  QLineEdit* Edit1 = nullptr;
  QPushButton* Button4 = nullptr;
  QGroupBox* GroupBox1 = nullptr;
  QLabel* Label2 = nullptr;
  QLineEdit* edHost = nullptr;
  QLabel* Label3 = nullptr;
  QLineEdit* edPort = nullptr;
  QLabel* Label4 = nullptr;
  QLineEdit* edSystemType = nullptr;
  QLabel* Label5 = nullptr;
  QLineEdit* edUserID = nullptr;
  QLabel* Label6 = nullptr;
  QLineEdit* edPassword = nullptr;
  QPushButton* Button2 = nullptr;
  QPushButton* Button3 = nullptr;
  QFileDialog* OpenPictureDialog1 = nullptr;
  QTimer* Timer1 = nullptr;
  QTimer* Timer2 = nullptr;

  // Added around the original controls.
  QLineEdit* edFilter = nullptr;
  QPushButton* btnClear = nullptr;
  QPushButton* btnSave = nullptr;
  QPushButton* btnCopy = nullptr;
  QLabel* lblCap = nullptr;
  QCheckBox* chkDumps = nullptr;  // hex rows shown
  QLabel* lblCounters = nullptr;
  QTableView* MessageTable = nullptr;
  TMessageModel* Messages = nullptr;
  QWidget* NoteBar = nullptr;  // alerts and the summary, above the status bar
  QSplitter* Splitter = nullptr;
  QPlainTextEdit* Inspector = nullptr;
  TRatePlot* RatePlot = nullptr;
  QProgressBar* LoadProgress = nullptr;
  QSpinBox* spWindow = nullptr;  // load test: submits in flight at once
  QPushButton* btnStop = nullptr;
  QStatusBar* StatusBar = nullptr;
  QLabel* RcxMark = nullptr;
  QLabel* TcxMark = nullptr;
  QLabel* AlertLabel = nullptr;
  QLabel* SummaryLabel = nullptr;
  QPushButton* btnAdvanced = nullptr;
  QLabel* lblTransport = nullptr;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void CreateControls();
  void CreateAdditions();
  void AddLine(QString line, const QByteArray& pdu = {}, bool dump = false);
  QString ExecPictureDialog();
  QString ExecSaveDialog();
  void ApplyFilter();
  void ShowPduOfRow(int row);
  void OpenSidePanel();
  void ShowLinkState(smpp::TLinkId link, smpp::TLinkState state,
                     const std::string& reason);
  void ShowMark(smpp::TLinkId link);
  // Counts retries down and lets alerts run out.
  void RefreshNotes();
  // One alert per source; a new one replaces only that source's.
  void ShowAlert(const QString& source, const QString& text);
  void DropAlert(const QString& source);
  void ShowAlerts();
  void OnSubmitResult(const smpp::TSubmitResult& result);
  void OnReceipt(const smpp::TDeliveryReceipt& receipt);
  void OnMessageResult(const smpp::TMessageResult& result);
  void OnWire(const smpp::TWireEvent& event);
  // Keeps the submits written, for their rows; off during a load test.
  void TraceSubmits(bool on);
  // Keeps what the table needs of a PDU that just came in.
  void NotePdu(smpp::TLinkId link, const QByteArray& pdu);
  static QString OutcomeText(smpp::TOutcome outcome);
  void AddSentRow(uint32_t sequence, uint64_t request, const QString& text,
                  const QString& destination = {});
  void SettleRow(uint64_t row, smpp::TOutcome outcome, uint32_t status,
                 const std::string& messageId, bool last);
  void ShowCounters();
  void ShowMessageRow(int row);
  smpp::TMessageOptions MessageOptions() const;
  // Sets the submit TON/NPI, the Advanced dialog's or by the addresses;
  // returns the source and destination as they go in the PDU.
  std::pair<std::string, std::string> ApplyAddressing(
      const std::string& source, const std::string& destination);
  void ApplyBindFields(smpp::TSMPPClientInfo& info) const;
  void SampleLoadTest();
  void EndLoadTest(qint64 ms);
  // The load test's submit: timed so its answer gives a round trip.
  void LoadTestSend();
  // Window above 1: the message queue keeps that many submits in flight,
  // and every final answer queues the next.
  void LoadTestQueue();
  // Window 1: the next submit, now or when the rate cap allows.
  void PingPong();
  void OnQueuedResult(const smpp::TQueuedResult& result);
  QByteArray LastPdu(smpp::TSMPPConnection& link);

  bool LoadTestRunning_ = false;
  int32_t SentCount_ = 0;
  int32_t ReceivedCount_ = 0;

  // Lines wait here and reach Memo1 in one append per batch, so a load
  // test writing thousands of lines a second does not stall on layout.
  std::vector<TLogLine> pending_;
  QTimer* flushTimer_ = nullptr;
  // ReadBinData target: highest index 10000; the count goes in the line,
  // the bytes to the inspector.
  std::array<uint8_t, 10001> binData_{};

  int logCap_ = 100000;
  // When the full log last gave its dropped lines' memory back.
  QElapsedTimer lastTrim_;
  QTimer* markTimer_ = nullptr;

  struct TMark {
    smpp::TLinkState state = smpp::TLinkState::Closed;
    QString reason;  // the last close's, kept until the link binds
    bool alarm = false;
    QElapsedTimer retrySeen;  // since the retry timer was first seen
    int retryMs = 0;
  };
  TMark marks_[2];
  QString bindStatus_[2];  // a refused bind's status name, per link
  struct TAlert {
    QString text;
    QElapsedTimer shown;
  };
  QMap<QString, TAlert> alerts_;

  // The last answer on Tcx and the last incoming message, to tie to their
  // rows.
  QByteArray lastTcxPdu_;
  uint32_t lastTcxSeq_ = 0;
  QByteArray lastInboundPdu_;
  bool countersDirty_ = false;
  QElapsedTimer lastPublish_;
  QHash<uint32_t, QByteArray> sentPdus_;  // submits by number, not yet tied

  // Load test: send time of each submit waiting for its answer, the round
  // trips of the answered ones, and the rate sampling.
  QElapsedTimer loadClock_;
  QHash<uint32_t, qint64> sentAt_;
  QHash<uint64_t, qint64> queuedAt_;  // by request, window above 1
  int loadWindow_ = 1;
  std::string loadSource_, loadText_, loadUtf8_;
  QString loadShown_;
  smpp::TMessageOptions loadOptions_;
  TLatencyHistogram roundTrips_;
  QTimer* sampleTimer_ = nullptr;
  QTimer* pacedSend_ = nullptr;  // window 1 under a rate cap
  qint64 lastSampleNs_ = 0;
  int32_t lastSampleCount_ = 0;
};

// Applies --host H and --port P to the connection edits, and --tls,
// --ca-file F and --bind-mode two|transceiver to the transport; anything
// else is left to the caller. Returns false with `error` set on a bad command
// line.
bool ApplyCommandLine(TForm1& form, const QStringList& arguments,
                      QString* error);
