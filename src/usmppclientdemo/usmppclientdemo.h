// The demo's main window: binds one TSmppClient, sends each kind of message,
// logs every event of both links and runs the timed SUBMIT_SM load test.
#pragma once

#include <QString>
#include <QStringList>
#include <QWidget>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>

#include "smppclient/smppclient.h"

class QComboBox;
class QFileDialog;
class QFrame;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTimer;

class TForm1 : public QWidget {
  Q_OBJECT

 public:
  // Reads the placeholder password from `settingsFile` (see
  // ReadPasswordSetting).
  explicit TForm1(QWidget* parent = nullptr,
                  const QString& settingsFile = DefaultSettingsFile());
  ~TForm1() override;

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

  // Appends what is still pending to Memo1 now.
  void FlushLog();

  bool LoadTestRunning() const { return LoadTestRunning_; }
  int32_t SentCount() const { return SentCount_; }
  int32_t ReceivedCount() const { return ReceivedCount_; }

  // Seams so nothing waits for a human: the picture dialog gives a file
  // name (empty when cancelled); ShowMessage reports an error.
  std::function<QString()> ChoosePictureFile;
  std::function<void(const QString&)> ShowMessage;

  std::unique_ptr<smpp::TSmppClient> SmppClient1;

  QPlainTextEdit* Memo1 = nullptr;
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

 private:
  void CreateControls();
  void AddLine(QString line);
  QString ExecPictureDialog();

  bool LoadTestRunning_ = false;
  int32_t SentCount_ = 0;
  int32_t ReceivedCount_ = 0;

  // Lines wait here and reach Memo1 in one append per batch, so a load
  // test writing thousands of lines a second does not stall on layout.
  QStringList pending_;
  QTimer* flushTimer_ = nullptr;
  // ReadBinData target: highest index 10000, only the count is used.
  std::array<uint8_t, 10001> binData_{};
};

// Applies --host H and --port P to the connection edits; anything else is
// left to the caller. Returns false with `error` set on a bad command line.
bool ApplyCommandLine(TForm1& form, const QStringList& arguments,
                      QString* error);
