#include "advanced.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

TAdvancedDialog::TAdvancedDialog(const smpp::TTransportSettings& settings,
                                 QWidget* parent)
    : QDialog(parent), base_(settings) {
  setObjectName("AdvancedDialog");
  setWindowTitle("Advanced connection settings");
  chkTls = new QCheckBox("SMPP over TLS", this);
  chkTls->setObjectName("chkTls");
  chkTls->setChecked(settings.Tls);
  edCaFile = new QLineEdit(QString::fromStdString(settings.CaFile), this);
  edCaFile->setObjectName("edCaFile");
  edCaFile->setPlaceholderText("the system's CA store");
  btnCaFile = new QPushButton("...", this);
  btnCaFile->setObjectName("btnCaFile");
  btnCaFile->setAutoDefault(false);
  btnCaFile->setFixedWidth(28);
  edClientCert =
      new QLineEdit(QString::fromStdString(settings.ClientCertFile), this);
  edClientCert->setObjectName("edClientCert");
  edClientCert->setPlaceholderText("none");
  edClientKey =
      new QLineEdit(QString::fromStdString(settings.ClientKeyFile), this);
  edClientKey->setObjectName("edClientKey");
  edClientKey->setPlaceholderText("none");
  chkInsecure =
      new QCheckBox("Insecure: accept any certificate (tests only)", this);
  chkInsecure->setObjectName("chkInsecure");
  chkInsecure->setChecked(settings.InsecureSkipVerification);
  cbBindMode = new QComboBox(this);
  cbBindMode->setObjectName("cbBindMode");
  cbBindMode->addItems(
      {"Two links (receiver + transmitter)", "One transceiver link"});
  cbBindMode->setCurrentIndex(
      settings.BindMode == smpp::TBindMode::Transceiver ? 1 : 0);

  auto* ca = new QHBoxLayout;
  ca->addWidget(edCaFile, 1);
  ca->addWidget(btnCaFile);
  auto* form = new QFormLayout;
  form->addRow(chkTls);
  form->addRow("CA file (PEM):", ca);
  form->addRow("Client certificate:", edClientCert);
  form->addRow("Client key:", edClientKey);
  form->addRow(chkInsecure);
  form->addRow("Bind mode:", cbBindMode);
  auto* buttons = new QDialogButtonBox(
      QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(form);
  layout->addWidget(buttons);

  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  connect(chkTls, &QCheckBox::toggled, this, &TAdvancedDialog::EnableTls);
  connect(btnCaFile, &QPushButton::clicked, this, [this] {
    const QString file = QFileDialog::getOpenFileName(
        this, "CA certificates", edCaFile->text(),
        "PEM certificates (*.pem *.crt);;All files (*)");
    if (!file.isEmpty()) edCaFile->setText(file);
  });
  EnableTls();
}

void TAdvancedDialog::EnableTls() {
  const bool on = chkTls->isChecked();
  for (QWidget* w : std::initializer_list<QWidget*>{
           edCaFile, btnCaFile, edClientCert, edClientKey, chkInsecure})
    w->setEnabled(on);
}

smpp::TTransportSettings TAdvancedDialog::Settings() const {
  smpp::TTransportSettings s = base_;
  s.Tls = chkTls->isChecked();
  s.CaFile = edCaFile->text().trimmed().toStdString();
  s.ClientCertFile = edClientCert->text().trimmed().toStdString();
  s.ClientKeyFile = edClientKey->text().trimmed().toStdString();
  s.InsecureSkipVerification = chkInsecure->isChecked();
  s.BindMode = cbBindMode->currentIndex() == 1 ? smpp::TBindMode::Transceiver
                                               : smpp::TBindMode::TwoLinks;
  return s;
}

QString TAdvancedDialog::Summary(const smpp::TTransportSettings& s) {
  QStringList parts;
  if (s.Tls) parts << (s.InsecureSkipVerification ? "TLS (insecure)" : "TLS");
  if (s.BindMode == smpp::TBindMode::Transceiver) parts << "TRX";
  return parts.join(", ");
}
