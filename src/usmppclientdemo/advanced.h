// The connection's less common settings, kept out of the main window: TLS,
// its CA and client certificate, and the bind mode.
#pragma once

#include <QDialog>

#include "smppclient/transport.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;

class TAdvancedDialog : public QDialog {
  Q_OBJECT

 public:
  TAdvancedDialog(const smpp::TTransportSettings& settings, QWidget* parent);
  // The settings as the controls show them now.
  smpp::TTransportSettings Settings() const;
  // A one-line summary for the main window; empty for the defaults.
  static QString Summary(const smpp::TTransportSettings& settings);

  QCheckBox* chkTls = nullptr;
  QLineEdit* edCaFile = nullptr;
  QPushButton* btnCaFile = nullptr;
  QLineEdit* edClientCert = nullptr;
  QLineEdit* edClientKey = nullptr;
  QCheckBox* chkInsecure = nullptr;
  QComboBox* cbBindMode = nullptr;

 private:
  void EnableTls();
  smpp::TTransportSettings base_;  // what the dialog does not show
};
