/*
 * Builds and reads back the advanced connection dialog, and stores the desktop messaging defaults
 * in QSettings. The constructor fills its controls from a TTransportSettings and a
 * TDesktopSettings. Settings() and Desktop() read the controls back, and Settings() starts from
 * the stored copy base_, so fields without a control (PeerVerifyName, TlsHandshakeTimeoutMs) pass
 * through unchanged. Load and Save use the same keys under the message/, connection/ and loadTest/
 * groups, and Load clamps some out-of-range values. EnableTls greys out the TLS-only controls
 * while TLS is off; the constructor calls it once so the first view matches the checkbox.
 */
#include "advanced.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>
#include <QVBoxLayout>
#include <algorithm>

namespace {

// Pairs the number kept as a combo item's data with the label the user sees.
struct TChoice {
  int value;
  const char* name;
};

// The TON values run without gaps from 0 to 6, but the NPI values skip numbers, so a stored NPI
// such as 7 matches no item and ChoiceBox falls back to index 0.
constexpr TChoice kTons[] = {
    {0, "0 unknown"},          {1, "1 international"}, {2, "2 national"},
    {3, "3 network specific"}, {4, "4 subscriber"},    {5, "5 alphanumeric"},
    {6, "6 abbreviated"},
};
constexpr TChoice kNpis[] = {
    {0, "0 unknown"},         {1, "1 ISDN (E.164)"}, {3, "3 data (X.121)"},
    {4, "4 telex"},           {6, "6 land mobile"},  {8, "8 national"},
    {9, "9 private"},         {10, "10 ERMES"},      {14, "14 internet"},
    {18, "18 WAP client id"},
};
// Each value is the enum's own integer, which Load clamps and Desktop casts back, so these numbers
// must follow the enum.
constexpr TChoice kEncodings[] = {
    {static_cast<int>(smpp::TTextEncoding::Auto), "auto"},
    {static_cast<int>(smpp::TTextEncoding::Gsm7), "GSM 7-bit"},
    {static_cast<int>(smpp::TTextEncoding::Latin1), "Latin-1"},
    {static_cast<int>(smpp::TTextEncoding::Ucs2), "UCS-2"},
};
constexpr TChoice kSplits[] = {
    {static_cast<int>(smpp::TSplit::Udh8), "UDH, 8-bit reference"},
    {static_cast<int>(smpp::TSplit::Udh16), "UDH, 16-bit reference"},
    {static_cast<int>(smpp::TSplit::Sar), "SAR TLVs"},
    {static_cast<int>(smpp::TSplit::Payload), "one message_payload"},
};

// A combo of `choices` (after "auto" when `automatic`), showing `value`.
template <std::size_t N>
QComboBox* ChoiceBox(QWidget* parent, const char* name,
                     const TChoice (&choices)[N], int value,
                     bool automatic = false) {
  // The parent owns the box, so the caller never deletes it.
  auto* box = new QComboBox(parent);
  box->setObjectName(QString::fromLatin1(name));
  // The -1 data matches TDesktopSettings' rule that a TON or NPI of -1 follows the address as
  // written.
  if (automatic) box->addItem("auto (by the address)", -1);
  for (const TChoice& c : choices) box->addItem(c.name, c.value);
  // An unknown value gives -1 and selects the first item, which is "auto" when automatic is set.
  // For example, a stored sourceNpi of 7 shows as "auto", and Desktop then returns -1.
  const int at = box->findData(value);
  box->setCurrentIndex(at < 0 ? 0 : at);
  return box;
}

int Chosen(const QComboBox* box) { return box->currentData().toInt(); }

// The range is set before the value because QSpinBox starts at 0..99 and would clamp an early
// value. For example, an enquireLinkSeconds of 300 would become 99.
QSpinBox* Spin(QWidget* parent, const char* name, int low, int high,
               int value) {
  auto* spin = new QSpinBox(parent);
  spin->setObjectName(QString::fromLatin1(name));
  spin->setRange(low, high);
  spin->setValue(value);
  return spin;
}

}  // namespace

// d holds the defaults, which are used for any key the settings lack.
void TDesktopSettings::Load(const QSettings& s) {
  const TDesktopSettings d;
  source = s.value("message/source", d.source).toString();
  sourceTon = s.value("message/sourceTon", d.sourceTon).toInt();
  sourceNpi = s.value("message/sourceNpi", d.sourceNpi).toInt();
  destTon = s.value("message/destTon", d.destTon).toInt();
  destNpi = s.value("message/destNpi", d.destNpi).toInt();
  registeredDelivery =
      s.value("message/registeredDelivery", d.registeredDelivery).toInt();
  // A stored encoding outside 0..Ucs2 is clamped to the nearest end. For example, 9 becomes Ucs2
  // and -3 becomes 0.
  encoding = static_cast<smpp::TTextEncoding>(std::clamp(
      s.value("message/encoding", static_cast<int>(d.encoding)).toInt(), 0,
      static_cast<int>(smpp::TTextEncoding::Ucs2)));
  split = static_cast<smpp::TSplit>(
      std::clamp(s.value("message/split", static_cast<int>(d.split)).toInt(), 0,
                 static_cast<int>(smpp::TSplit::Payload)));
  // The TON, NPI, validity and registered_delivery values are not range-checked here. The combo
  // boxes and spin boxes absorb stray values when the dialog shows them.
  validityMinutes =
      s.value("message/validityMinutes", d.validityMinutes).toInt();
  bindTon = s.value("connection/bindTon", d.bindTon).toInt();
  bindNpi = s.value("connection/bindNpi", d.bindNpi).toInt();
  // No default is given, so an absent key reads as an empty string, the same as the struct's
  // default.
  addressRange = s.value("connection/addressRange").toString();
  // A stored 0 or a negative value becomes 1 second. There is no upper bound here; spEnquireLink
  // caps the shown value at 3600.
  enquireLinkSeconds = std::max(
      1,
      s.value("connection/enquireLinkSeconds", d.enquireLinkSeconds).toInt());
  // A negative cap becomes 0, which means no cap.
  rateCap = std::max(0.0, s.value("loadTest/rateCap", d.rateCap).toDouble());
}

// Writes exactly the keys Load reads, with the enums stored as their integers.
void TDesktopSettings::Save(QSettings& s) const {
  s.setValue("message/source", source);
  s.setValue("message/sourceTon", sourceTon);
  s.setValue("message/sourceNpi", sourceNpi);
  s.setValue("message/destTon", destTon);
  s.setValue("message/destNpi", destNpi);
  s.setValue("message/registeredDelivery", registeredDelivery);
  s.setValue("message/encoding", static_cast<int>(encoding));
  s.setValue("message/split", static_cast<int>(split));
  s.setValue("message/validityMinutes", validityMinutes);
  s.setValue("connection/bindTon", bindTon);
  s.setValue("connection/bindNpi", bindNpi);
  s.setValue("connection/addressRange", addressRange);
  s.setValue("connection/enquireLinkSeconds", enquireLinkSeconds);
  s.setValue("loadTest/rateCap", rateCap);
}

// base_ keeps the fields this dialog never shows, so Settings() can return them untouched.
TAdvancedDialog::TAdvancedDialog(const smpp::TTransportSettings& settings,
                                 QWidget* parent,
                                 const TDesktopSettings& desktop)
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
  // Without this, pressing Enter in a field could press "..." and open the file picker instead of
  // accepting the dialog.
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
  // Index 1 is the transceiver item; this mapping must match the item order above and the test in
  // Settings().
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
  // Bind addressing and the keep-alive.
  cbBindTon = ChoiceBox(this, "cbBindTon", kTons, desktop.bindTon);
  cbBindNpi = ChoiceBox(this, "cbBindNpi", kNpis, desktop.bindNpi);
  edAddressRange = new QLineEdit(desktop.addressRange, this);
  edAddressRange->setObjectName("edAddressRange");
  edAddressRange->setMaxLength(40);  // address_range is at most 41 octets
  edAddressRange->setPlaceholderText("any");
  spEnquireLink =
      Spin(this, "spEnquireLink", 1, 3600, desktop.enquireLinkSeconds);
  spEnquireLink->setSuffix(" s");
  auto* bindTonNpi = new QHBoxLayout;
  bindTonNpi->addWidget(cbBindTon);
  bindTonNpi->addWidget(cbBindNpi);
  form->addRow("Bind TON / NPI:", bindTonNpi);
  form->addRow("address_range:", edAddressRange);
  form->addRow("enquire_link every:", spEnquireLink);

  // What every message carries.
  auto* messages = new QGroupBox("Messages", this);
  messages->setObjectName("MessagesBox");
  edSource = new QLineEdit(desktop.source, messages);
  edSource->setObjectName("edSource");
  edSource->setMaxLength(20);  // source_addr is at most 21 octets
  // Room for a full number beside its TON / NPI.
  edSource->setMinimumWidth(edSource->fontMetrics().horizontalAdvance(
                                QStringLiteral("+447700900123")) +
                            16);
  cbSourceTon =
      ChoiceBox(messages, "cbSourceTon", kTons, desktop.sourceTon, true);
  cbSourceNpi =
      ChoiceBox(messages, "cbSourceNpi", kNpis, desktop.sourceNpi, true);
  cbDestTon = ChoiceBox(messages, "cbDestTon", kTons, desktop.destTon, true);
  cbDestNpi = ChoiceBox(messages, "cbDestNpi", kNpis, desktop.destNpi, true);
  spRegistered =
      Spin(messages, "spRegistered", 0, 255, desktop.registeredDelivery);
  // The value is shown in hex, so the default 17 appears as 0x11: a receipt (0x01) plus
  // intermediate notifications (0x10).
  spRegistered->setDisplayIntegerBase(16);
  spRegistered->setPrefix("0x");
  spRegistered->setToolTip(
      "registered_delivery: 0x01 a receipt, 0x02 on failure only, 0x10 "
      "intermediate notifications");
  cbEncoding = ChoiceBox(messages, "cbEncoding", kEncodings,
                         static_cast<int>(desktop.encoding));
  cbSplit =
      ChoiceBox(messages, "cbSplit", kSplits, static_cast<int>(desktop.split));
  // The top of the range is 63 * 24 * 60 = 90720 minutes, which is 63 days. At 0 the box shows
  // "SMSC default".
  spValidity =
      Spin(messages, "spValidity", 0, 63 * 24 * 60, desktop.validityMinutes);
  spValidity->setSuffix(" min");
  spValidity->setSpecialValueText("SMSC default");
  // No decimals are shown, and the minimum 0 displays as "no cap", matching the rule that a
  // rateCap of 0 means none.
  spRateCap = new QDoubleSpinBox(messages);
  spRateCap->setObjectName("spRateCap");
  spRateCap->setRange(0, 100000);
  spRateCap->setDecimals(0);
  spRateCap->setValue(desktop.rateCap);
  spRateCap->setSuffix(" msg/s");
  spRateCap->setSpecialValueText("no cap");
  auto* sourceRow = new QHBoxLayout;
  sourceRow->addWidget(edSource, 1);
  sourceRow->addWidget(cbSourceTon);
  sourceRow->addWidget(cbSourceNpi);
  auto* destRow = new QHBoxLayout;
  destRow->addWidget(cbDestTon);
  destRow->addWidget(cbDestNpi);
  auto* encodingRow = new QHBoxLayout;
  encodingRow->addWidget(cbEncoding);
  encodingRow->addWidget(cbSplit, 1);
  // Constructing the layout with messages installs it on the group box.
  auto* messageForm = new QFormLayout(messages);
  messageForm->addRow("Source, TON / NPI:", sourceRow);
  messageForm->addRow("Destination TON / NPI:", destRow);
  messageForm->addRow("registered_delivery:", spRegistered);
  messageForm->addRow("Encoding, split:", encodingRow);
  messageForm->addRow("Validity:", spValidity);
  messageForm->addRow("Load test rate cap:", spRateCap);

  auto* buttons = new QDialogButtonBox(
      QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(form);
  layout->addWidget(messages);
  layout->addWidget(buttons);

  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  // toggled fires only on a change, which is why the constructor also calls EnableTls once at its
  // end.
  connect(chkTls, &QCheckBox::toggled, this, &TAdvancedDialog::EnableTls);
  // The picker opens at the current path. Cancel returns an empty string, which leaves the field
  // unchanged.
  connect(btnCaFile, &QPushButton::clicked, this, [this] {
    const QString file = QFileDialog::getOpenFileName(
        this, "CA certificates", edCaFile->text(),
        "PEM certificates (*.pem *.crt);;All files (*)");
    if (!file.isEmpty()) edCaFile->setText(file);
  });
  EnableTls();
}

// Only the CA, client certificate, key and insecure controls follow the checkbox; the bind mode
// and message fields stay enabled.
void TAdvancedDialog::EnableTls() {
  const bool on = chkTls->isChecked();
  for (QWidget* w : std::initializer_list<QWidget*>{
           edCaFile, btnCaFile, edClientCert, edClientKey, chkInsecure})
    w->setEnabled(on);
}

// The paths are trimmed, and an empty path means the system CA store or no client certificate, as
// TTransportSettings defines.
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

// Every field is overwritten from the controls. Encoding and split come only from the table
// values, so the casts stay in range.
TDesktopSettings TAdvancedDialog::Desktop() const {
  TDesktopSettings d;
  d.source = edSource->text().trimmed();
  d.sourceTon = Chosen(cbSourceTon);
  d.sourceNpi = Chosen(cbSourceNpi);
  d.destTon = Chosen(cbDestTon);
  d.destNpi = Chosen(cbDestNpi);
  d.registeredDelivery = spRegistered->value();
  d.encoding = static_cast<smpp::TTextEncoding>(Chosen(cbEncoding));
  d.split = static_cast<smpp::TSplit>(Chosen(cbSplit));
  d.validityMinutes = spValidity->value();
  d.bindTon = Chosen(cbBindTon);
  d.bindNpi = Chosen(cbBindNpi);
  d.addressRange = edAddressRange->text().trimmed();
  d.enquireLinkSeconds = spEnquireLink->value();
  d.rateCap = spRateCap->value();
  return d;
}

// Returns an empty string when neither TLS nor transceiver mode is set. TLS with the insecure flag
// in transceiver mode gives "TLS (insecure), TRX". The insecure flag is not shown without TLS.
QString TAdvancedDialog::Summary(const smpp::TTransportSettings& s) {
  QStringList parts;
  if (s.Tls) parts << (s.InsecureSkipVerification ? "TLS (insecure)" : "TLS");
  if (s.BindMode == smpp::TBindMode::Transceiver) parts << "TRX";
  return parts.join(", ");
}
