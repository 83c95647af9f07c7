// The connection's less common settings, kept out of the main window: TLS,
// its CA and client certificate, the bind mode, and the addressing and
// message fields a desktop SMPP client offers.
#pragma once

#include <QDialog>
#include <QString>

#include "smppclient/pdu/text.h"
#include "smppclient/transport.h"

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QLineEdit;
class QPushButton;
class QSettings;
class QSpinBox;

// How the window addresses and sends; kept in the settings. A TON or NPI
// of -1 follows the address as written (smpp::AddressType).
struct TDesktopSettings {
  QString source = QStringLiteral("1234");
  int sourceTon = -1, sourceNpi = -1;
  int destTon = -1, destNpi = -1;
  int registeredDelivery = 0x11;
  smpp::TTextEncoding encoding = smpp::TTextEncoding::Auto;
  smpp::TSplit split = smpp::TSplit::Udh8;
  int validityMinutes = 0;  // 0: the SMSC's default
  int bindTon = 0, bindNpi = 0;
  QString addressRange;
  int enquireLinkSeconds = 20;  // a silent link is probed this often
  double rateCap = 0;           // load test, messages per second; 0: none

  void Load(const QSettings& s);
  void Save(QSettings& s) const;
  bool operator==(const TDesktopSettings&) const = default;
};

class TAdvancedDialog : public QDialog {
  Q_OBJECT

 public:
  TAdvancedDialog(const smpp::TTransportSettings& settings, QWidget* parent,
                  const TDesktopSettings& desktop = {});
  // The settings as the controls show them now.
  smpp::TTransportSettings Settings() const;
  TDesktopSettings Desktop() const;
  // A one-line summary for the main window; empty for the defaults.
  static QString Summary(const smpp::TTransportSettings& settings);

  QCheckBox* chkTls = nullptr;
  QLineEdit* edCaFile = nullptr;
  QPushButton* btnCaFile = nullptr;
  QLineEdit* edClientCert = nullptr;
  QLineEdit* edClientKey = nullptr;
  QCheckBox* chkInsecure = nullptr;
  QComboBox* cbBindMode = nullptr;
  QLineEdit* edSource = nullptr;
  QComboBox* cbSourceTon = nullptr;
  QComboBox* cbSourceNpi = nullptr;
  QComboBox* cbDestTon = nullptr;
  QComboBox* cbDestNpi = nullptr;
  QSpinBox* spRegistered = nullptr;
  QComboBox* cbEncoding = nullptr;
  QComboBox* cbSplit = nullptr;
  QSpinBox* spValidity = nullptr;
  QComboBox* cbBindTon = nullptr;
  QComboBox* cbBindNpi = nullptr;
  QLineEdit* edAddressRange = nullptr;
  QSpinBox* spEnquireLink = nullptr;
  QDoubleSpinBox* spRateCap = nullptr;

 private:
  void EnableTls();
  smpp::TTransportSettings base_;  // what the dialog does not show
};
