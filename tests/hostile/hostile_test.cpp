// Hostile arguments to every send operation, with the transmitter link
// bound to the fake SMSC. A call either returns false and sends nothing, or
// returns true and exactly one PDU arrives that walks cleanly field by field
// (checked here with the simulator's strict parsers, not the codec under
// test).
#include <gtest/gtest.h>

#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fake_smsc.h"
#include "hex.h"
#include "smppclient/platform/codepage.h"
#include "smppclient/platform/platform.h"
#include "smppclient/smppclient.h"
#include "smsc_codec.h"
#include "wait.h"

namespace smpp {
namespace {

using test::FakeSmsc;
using test::WaitUntil;

using namespace std::string_literals;

using SendFn = bool (TSmppClient::*)(std::string_view, std::string_view,
                                     std::string_view, std::string_view);

uint32_t Be32(const QByteArray& b, qsizetype at) {
  return ReadBE32(reinterpret_cast<const uint8_t*>(b.constData() + at));
}

// submit_sm, submit_multi or data_sm as the simulator's strict parsers read
// them, with the fields the client always fixes (empty service_type and
// schedule, zero flags, the UDH esm_class of data_sm) and no optional
// parameter on a submit. Empty when any of that fails or command_length is
// not the size that arrived.
struct Walked {
  uint32_t command = 0;
  std::string source;
  std::vector<std::string> dests;
  std::string validity;
  int registered_delivery = -1, data_coding = -1;
  std::string text;  // short_message, or the data_sm's message_payload
};

// The fields submit_sm and submit_multi share after the destinations.
template <typename Submit>
std::optional<Walked> WalkSubmit(const Submit& m, Walked w) {
  if (!m.service_type.empty() || m.esm_class != 0 || m.protocol_id != 0 ||
      m.priority_flag != 0 || !m.schedule_delivery_time.empty() ||
      m.replace_if_present_flag != 0 || m.sm_default_msg_id != 0 ||
      !m.tlvs.bytes.empty())
    return std::nullopt;
  w.source = m.source.addr;
  w.validity = m.validity_period;
  w.registered_delivery = m.registered_delivery;
  w.data_coding = m.data_coding;
  w.text = m.short_message;
  return w;
}

std::optional<Walked> Walk(const QByteArray& pdu) {
  if (pdu.size() < 16 || Be32(pdu, 0) != static_cast<uint32_t>(pdu.size()))
    return std::nullopt;
  const auto octets = test::Span(pdu);
  Walked w;
  w.command = Be32(pdu, 4);
  if (w.command == DATA_SM) {
    smscsim::TDataSm d;
    if (smscsim::ParseDataSm(octets, d) != ESME_ROK ||
        !d.service_type.empty() || d.esm_class != 0x40)
      return std::nullopt;
    w.source = d.source.addr;
    w.dests.emplace_back(d.destination.addr);
    w.registered_delivery = d.registered_delivery;
    w.data_coding = d.data_coding;
    std::string_view payload;
    if (d.tlvs.Find(TAG_MESSAGE_PAYLOAD, payload)) w.text = payload;
    return w;
  }
  if (w.command == SUBMIT_MULTI) {
    auto m = std::make_unique<smscsim::TSubmitMulti>();
    if (smscsim::ParseSubmitMulti(octets, *m) != ESME_ROK) return std::nullopt;
    for (int i = 0; i < m->number_of_dests; ++i) {
      if (m->dests[i].dest_flag != 1) return std::nullopt;  // an SME address
      w.dests.emplace_back(m->dests[i].address.addr);
    }
    return WalkSubmit(*m, std::move(w));
  }
  // Anything else must still walk as a submit_sm.
  smscsim::TSubmitSm s;
  if (smscsim::ParseSubmitSm(octets, s) != ESME_ROK) return std::nullopt;
  w.dests.emplace_back(s.destination.addr);
  return WalkSubmit(s, std::move(w));
}

// What the documented cuts make of the arguments.
std::string Cut(std::string_view s, std::size_t n) {
  return std::string(s.substr(0, n));
}
bool AllBlank(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) > 32) return false;
  return true;
}
std::string Trim(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= 32)
    s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= 32)
    s.remove_suffix(1);
  return std::string(s);
}
std::string ValidityOnWire(std::string_view v) {
  if (AllBlank(v)) return "";
  std::string t = Cut("00000"s.append(v).append("00000R"), 21).substr(0, 15);
  t.resize(15, '0');
  return t + 'R';
}
// ASCII texts only: each byte is its own UTF-16 unit, big-endian.
std::string AsciiUcs2(std::string_view text) {
  std::string out;
  for (char c : Cut(Cut(text, 160), 127)) out.append(1, '\0').append(1, c);
  return out;
}
std::vector<std::string> List(std::string_view dest) {
  std::vector<std::string> items;
  while (true) {
    const std::size_t comma = dest.find(',');
    items.push_back(Trim(dest.substr(0, comma)));
    if (comma == dest.npos) break;
    dest.remove_prefix(comma + 1);
    if (dest.empty()) break;  // a trailing comma opens no entry
  }
  return items;
}

std::string Numbers(int n) {
  std::string list;
  for (int i = 0; i < n; ++i) list += std::to_string(1000000 + i) + ",";
  list.pop_back();
  return list;
}

std::string Ones(int n) {
  std::string list;
  for (int i = 0; i < n; ++i) list += "1,";
  list.pop_back();
  return list;
}

const std::string kControls = [] {
  std::string s;
  for (char c = 1; c < 32; ++c) s += c;
  return s;
}();

class HostileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetTimeScale(0.1);  // queue 5 ms; keep-alive after 100 s
    ASSERT_TRUE(dir.isValid());
    ASSERT_TRUE(smsc.Listen());
    client = std::make_unique<TSmppClient>();
    auto& info = client->ClientInfo();
    info.Host = "127.0.0.1";
    info.Port = smsc.Port();
    info.submit_source_addr_npi = 1;
    info.submit_dest_addr_ton = 1;
    info.submit_dest_addr_npi = 1;
    client->Tcx().tcxTimerInterval = client->Rcx().rcxTimerInterval = 1000;
    // Binds are accepted and each logo part answered, so the next leaves.
    smsc.OnPdu = [this](FakeSmsc::Connection& c, const QByteArray& pdu) {
      const uint32_t id = test::CommandId(pdu);
      if (id == BIND_TRANSMITTER || id == BIND_RECEIVER)
        smsc.Send(c, test::Pdu(id | 0x80000000u, 0, test::Sequence(pdu),
                               QByteArray("smsc\0", 5)));
      if (id == DATA_SM)
        smsc.Send(c, test::Pdu(DATA_SM_RESP, 0, test::Sequence(pdu),
                               QByteArray(1, '\0')));
    };
    client->Connect();
    ASSERT_TRUE(WaitUntil([&] {
      return smsc.ByBind(BIND_TRANSMITTER) &&
             client->TcxState() == TLinkState::Bound;
    }));
    tcx = smsc.ByBind(BIND_TRANSMITTER);
    ASSERT_TRUE(WaitUntil([&] { return tcx->Pdus().size() == 1; }));
  }
  void TearDown() override {
    client.reset();
    SetAnsiCodePage("1252");
    platform::SetTimeScale(1.0);
  }

  // The outcome of the call made since Mark: false must leave the wire and
  // the sequence counter alone, true must put exactly one PDU on the wire,
  // returned here.
  std::optional<QByteArray> Sent(bool returned) {
    if (!returned) {
      test::Pump(20);
      EXPECT_EQ(tcx->received.size(), before_) << "false, yet bytes were sent";
      EXPECT_EQ(client->SequenceCounter(), counter_);
      return std::nullopt;
    }
    const bool arrived = WaitUntil([&] {
      return tcx->received.size() - before_ >= 16 &&
             tcx->received.size() - before_ >= Be32(tcx->received, before_);
    });
    EXPECT_TRUE(arrived) << "true, yet no whole PDU arrived";
    if (!arrived) return QByteArray();
    test::Pump(20);  // anything more would be a second PDU or stray bytes
    const QByteArray pdu = tcx->received.mid(before_);
    EXPECT_EQ(Be32(pdu, 0), static_cast<uint32_t>(pdu.size()))
        << "command_length does not match what arrived";
    EXPECT_EQ(client->SequenceCounter(), counter_ + 1);
    EXPECT_EQ(test::Sequence(pdu), counter_ + 1);
    return pdu;
  }
  void Mark() {
    before_ = tcx->received.size();
    counter_ = client->SequenceCounter();
  }

  std::string Picture(int w, int h, const char* name = "logo.png") {
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(Qt::black);
    const QString path = dir.filePath(name);
    EXPECT_TRUE(image.save(path));
    return path.toStdString();
  }
  std::string File(const char* name, const QByteArray& content) {
    QFile f(dir.filePath(name));
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(content);
    return f.fileName().toStdString();
  }

  QTemporaryDir dir;
  FakeSmsc smsc;
  std::unique_ptr<TSmppClient> client;
  FakeSmsc::Connection* tcx = nullptr;
  qsizetype before_ = 0;
  uint32_t counter_ = 0;
};

struct TextArgs {
  const char* name;
  std::string source, dest, validity, text;
  bool sent;  // the documented outcome for every text operation
};

// The same hostile argument sets for Send, SendFlash and SendUnicode.
std::vector<TextArgs> TextCases() {
  const std::string big(10000, '7');
  return {
      {"empty everything", "", "", "", "", true},
      {"10 000-digit source is cut", big, "555", "", "x", true},
      {"10 000-digit destination", "1", big, "", "x", false},
      // 34 octets besides the destination fill the 1001-octet buffer.
      {"967-digit destination just fits", "1", std::string(967, '5'), "", "",
       true},
      {"968-digit destination", "1", std::string(968, '5'), "", "", false},
      {"10 000-digit validity is cut", "1", "555", big, "x", true},
      {"10 000-character text is cut", "1", "555", "", std::string(10000, 't'),
       true},
      {"10 000-number list", "1", Numbers(10000), "", "x", false},
      {"0x01..0x1F in every argument", kControls, "5" + kControls,
       "1" + kControls, kControls, true},
      {"CR LF in every argument", "1\r\n2", "5\r\n5", "1\r\n", "a\r\nb", true},
      {"blank-only validity means none", "1", "555", "\r\n\t ", "x", true},
      {"NUL inside the text", "1", "555", "", "a\0b\0"s, true},
      {"NUL-only validity means none", "1", "555", "\0\0"s, "x", true},
  };
}

struct TextOp {
  const char* name;
  SendFn fn;
  int data_coding;
};
constexpr TextOp kTextOps[] = {{"Send", &TSmppClient::Send, 0},
                               {"SendFlash", &TSmppClient::SendFlash, 0xF0},
                               {"SendUnicode", &TSmppClient::SendUnicode, 8}};

// The layout check for one text call that returned true.
void ExpectSubmit(const QByteArray& pdu, const TextOp& op, const TextArgs& a) {
  const auto w = Walk(pdu);
  ASSERT_TRUE(w) << "not well-formed: " << pdu.toHex(' ').toStdString();
  const bool multi =
      op.fn == &TSmppClient::Send && a.dest.find(',') != std::string::npos;
  EXPECT_EQ(w->command, multi ? SUBMIT_MULTI : SUBMIT_SM);
  EXPECT_EQ(w->source, Cut(a.source, 21));
  EXPECT_EQ(w->dests, multi ? List(a.dest) : std::vector{a.dest});
  EXPECT_EQ(w->validity, multi ? "" : ValidityOnWire(a.validity));
  EXPECT_EQ(w->registered_delivery, 0x11);
  EXPECT_EQ(w->data_coding, multi ? 0 : op.data_coding);
  EXPECT_EQ(w->text,
            op.data_coding == 8 ? AsciiUcs2(a.text) : Cut(a.text, 160));
}

TEST_F(HostileTest, TextOperationsRefuseOrSendOneWellFormedPdu) {
  for (const TextOp& op : kTextOps) {
    for (const TextArgs& a : TextCases()) {
      SCOPED_TRACE(std::string(op.name) + ": " + a.name);
      Mark();
      const bool ok =
          (client.get()->*op.fn)(a.source, a.dest, a.validity, a.text);
      EXPECT_EQ(ok, a.sent);
      if (const auto pdu = Sent(ok)) ExpectSubmit(*pdu, op, a);
    }
  }
}

TEST_F(HostileTest, ListsWithHostileItemsBecomeOneSubmitMulti) {
  const TextArgs rows[] = {
      // 193 one-digit entries of 5 octets fill the 1001-octet buffer.
      {"193 numbers just fit", "1", Ones(193), "", "m", true},
      {"194 numbers", "1", Ones(194), "", "m", false},
      {"256 numbers", "1", Ones(256), "", "m", false},
      {"empty items and blanks", "1", " , ,\t111 ,", "", "m", true},
      {"commas only", "1", ",,,", "", "m", true},
      {"control characters inside items", "1",
       "1\x01"
       "1,2\r\n2",
       "", "m", true},
      {"long items that no longer fit", "1",
       std::string(600, '1') + "," + std::string(600, '2'), "", "m", false},
  };
  for (const TextArgs& a : rows) {
    SCOPED_TRACE(a.name);
    Mark();
    const bool ok = client->Send(a.source, a.dest, a.validity, a.text);
    EXPECT_EQ(ok, a.sent);
    if (const auto pdu = Sent(ok)) ExpectSubmit(*pdu, kTextOps[0], a);
  }
}

// A NUL inside a C-octet string argument (source, destination, validity,
// a list item). Acceptable: false with nothing sent, or a PDU that still
// walks cleanly with the field cut at the NUL. Not acceptable: a PDU whose
// fields after the NUL are read from the wrong octets.
TEST_F(HostileTest, NulInsideAnAddressOrValidityDoesNotShiftTheFields) {
  const TextArgs rows[] = {
      {"source",
       "12\0"
       "34"s,
       "555", "", "hello", true},
      {"destination", "1",
       "55\0"
       "5"s,
       "", "hello", true},
      {"validity", "1", "555",
       "1\0"
       "2"s,
       "hello", true},
      {"list item", "1",
       "111,2\0"
       "2,333"s,
       "", "hello", true},
  };
  for (const TextOp& op : kTextOps) {
    for (const TextArgs& a : rows) {
      SCOPED_TRACE(std::string(op.name) + ": NUL inside the " + a.name);
      Mark();
      const bool ok =
          (client.get()->*op.fn)(a.source, a.dest, a.validity, a.text);
      const auto pdu = Sent(ok);
      if (!pdu) continue;
      const auto w = Walk(*pdu);
      EXPECT_TRUE(w) << "fields shifted: " << pdu->toHex(' ').toStdString();
      if (!w) continue;
      EXPECT_EQ(w->text, op.data_coding == 8 ? AsciiUcs2(a.text) : a.text);
      EXPECT_EQ(w->registered_delivery, 0x11);
    }
  }
}

TEST_F(HostileTest, UndefinedCodePageBytesBecomeReplacementCharacters) {
  struct Row {
    const char* code_page;
    std::string text;
    std::u16string units;
  } rows[] = {
      {"1251", "a\x98\xC0", u"a\uFFFD\u0410"},  // 0x98 undefined, 0xC0 is А
      {"1251", "\x98", u"\uFFFD"},
      {"1251", std::string(10000, '\x98'), std::u16string(127, u'\uFFFD')},
      {"1252", "a\x81\x80", u"a\uFFFD\u20AC"},  // 0x81 undefined, 0x80 is €
      {"1252", "\x81\x8D\x8F\x90\x9D", std::u16string(5, u'\uFFFD')},
      {"1252", "\x81\0\x81"s, u"\uFFFD\0\uFFFD"s},
      {"1252", std::string(200, '\x81'), std::u16string(127, u'\uFFFD')},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(
        std::string(r.code_page) + " " +
        QByteArray::fromStdString(r.text).left(8).toHex().toStdString());
    SetAnsiCodePage(r.code_page);
    Mark();
    const auto pdu = Sent(client->SendUnicode("1", "555", "", r.text));
    ASSERT_TRUE(pdu);
    const auto w = Walk(*pdu);
    ASSERT_TRUE(w);
    std::string want;
    for (char16_t u : r.units)
      want.append(1, static_cast<char>(u >> 8)).append(1, static_cast<char>(u));
    EXPECT_EQ(w->text, want);
  }
}

TEST_F(HostileTest, LogoFileNamesThatNameNoPicture) {
  // An empty name with no picture yet: nothing to send.
  Mark();
  EXPECT_FALSE(client->SendNokiaLogo("1", "555", ""));
  Sent(false);

  const std::string rows[] = {
      dir.filePath("missing.png").toStdString(),
      dir.path().toStdString(),  // a directory
      File("empty.png", {}),
      File("text.png", "not a picture\r\n"),
      File("cut.png", QByteArray("\x89PNG\r\n\x1a\n\0\0", 10)),
      "\r\n"s,
      kControls,
  };
  for (const std::string& name : rows) {
    SCOPED_TRACE(name);
    Mark();
    EXPECT_THROW(client->SendNokiaLogo("1", "555", name), EInvalidGraphic);
    Sent(false);
    EXPECT_EQ(client->OutQueue().Waiting(), 0);
    EXPECT_EQ(client->Picture().Height(), 0);  // the former (empty) picture
  }
}

TEST_F(HostileTest, AFailedLoadKeepsTheFormerPicture) {
  Mark();
  ASSERT_TRUE(client->SendNokiaLogo("1", "555", Picture(8, 8)));
  Sent(true);
  EXPECT_THROW(client->SendNokiaLogo("1", "555", File("bad.png", "junk")),
               EInvalidGraphic);
  EXPECT_EQ(client->Picture().Width(), 8);
  // An empty name sends the picture already held.
  Mark();
  ASSERT_TRUE(client->SendNokiaLogo("1", "555", ""));
  const auto pdu = Sent(true);
  ASSERT_TRUE(pdu && Walk(*pdu));
}

// A NUL inside the file name: the name as a whole names no file, so it must
// not load the file named by the part before the NUL.
TEST_F(HostileTest, ANulInsideTheFileNameDoesNotLoadAnotherFile) {
  const std::string real = Picture(8, 8);
  Mark();
  bool ok = false;
  try {
    ok = client->SendNokiaLogo("1", "555", real + "\0.txt"s);
  } catch (const EInvalidGraphic&) {
  }
  EXPECT_FALSE(ok) << "loaded " << real << " for a name that goes on past it";
  if (ok) Sent(true);
}

struct LogoArgs {
  const char* name;
  std::string source, dest;
  bool sent;
};

TEST_F(HostileTest, LogoAddressesRefuseOrSendOneWellFormedPart) {
  const std::string picture = Picture(8, 8);  // one part of 12 bitmap octets
  const LogoArgs rows[] = {
      {"empty addresses", "", "", true},
      {"10 000-digit source is cut", std::string(10000, '7'), "555", true},
      {"10 000-digit destination", "1", std::string(10000, '5'), false},
      {"10 000-number list", "1", Numbers(10000), false},
      {"0x01..0x1F in both addresses", kControls, kControls, true},
      {"CR LF in both addresses", "1\r\n", "5\r\n5", true},
  };
  for (const LogoArgs& a : rows) {
    SCOPED_TRACE(a.name);
    Mark();
    const bool ok = client->SendNokiaLogo(a.source, a.dest, picture);
    EXPECT_EQ(ok, a.sent);
    const auto pdu = Sent(ok);
    if (!pdu) continue;
    const auto w = Walk(*pdu);
    ASSERT_TRUE(w) << "not well-formed: " << pdu->toHex(' ').toStdString();
    EXPECT_EQ(w->command, DATA_SM);
    EXPECT_EQ(w->source, Cut(a.source, 21));
    EXPECT_EQ(w->dests, std::vector{a.dest});
    EXPECT_EQ(w->data_coding, 4);
    // UDH, operator code, then the 8 x 8 bitmap of black pixels.
    EXPECT_EQ(w->text.size(), 12u + 5u + 4u + 8u);
    EXPECT_EQ(w->text.substr(21), std::string(8, '\xFF'));
  }
}

TEST_F(HostileTest, NulInsideALogoAddressDoesNotShiftTheFields) {
  const std::string picture = Picture(8, 8);
  const LogoArgs rows[] = {
      {"source",
       "12\0"
       "34"s,
       "555", true},
      {"destination", "1",
       "55\0"
       "5"s,
       true},
  };
  for (const LogoArgs& a : rows) {
    SCOPED_TRACE(std::string("NUL inside the ") + a.name);
    Mark();
    const auto pdu = Sent(client->SendNokiaLogo(a.source, a.dest, picture));
    if (!pdu) continue;
    const auto w = Walk(*pdu);
    EXPECT_TRUE(w) << "fields shifted: " << pdu->toHex(' ').toStdString();
    if (!w) continue;
    EXPECT_EQ(w->data_coding, 4);
    EXPECT_EQ(w->text.size(), 29u);
  }
}

}  // namespace
}  // namespace smpp
