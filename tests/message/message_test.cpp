// Messages in Unicode through the component to the bundled simulator and
// back: every encoding and split mode arrives whole, and mobile-originated
// text in every data_coding comes out decoded, parts put back together.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "smppclient/platform/codepage.h"
#include "smppclient/platform/platform.h"
#include "smppclient/smppclient.h"
#include "smscsim.h"
#include "wait.h"

namespace smpp {
namespace {

using test::WaitUntil;

// The bundled simulator listens on a free loopback port, and the client binds both links to it.
// The fixture collects what the simulator reassembles, the +DELIVER lines, the delivered messages
// and the submit results.
class MessageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetTimeScale(0.01);  // a 60 s reassembly time-out is 600 ms
    smscsim::TSmscOptions options;
    options.quiet = true;
    options.receiptDelayMs = 0;
    sim = std::make_unique<smscsim::TSmscSimulator>(options);
    // Port 0 lets the system choose a port, and serverPort passes it on to the client.
    ASSERT_TRUE(sim->listen(0));
    // The first signal argument is ignored. The text and the number of parts it was rebuilt from
    // are kept.
    QObject::connect(sim.get(), &smscsim::TSmscSimulator::reassembled,
                     [this](int, const QString& text, int parts) {
                       arrived.push_back({text, parts});
                     });
    client = std::make_unique<TSmppClient>();
    client->ClientInfo().Host = "127.0.0.1";
    client->ClientInfo().Port = sim->serverPort();
    client->ClientInfo().UserID = "u";
    // Long keep-alive intervals keep enquire_link out of the exchanges under test.
    client->Rcx().rcxTimerInterval = client->Tcx().tcxTimerInterval = 1000;
    client->RcxOnData = [this](TSmppClient*) {
      // rcxData can be empty on a call, so only non-empty lines are kept.
      if (!client->Rcx().rcxData.empty())
        lines.push_back(client->Rcx().rcxData);
    };
    client->OnMessage = [this](TSmppClient*, const TDeliveredMessage& m) {
      messages.push_back(m);
    };
    client->OnSubmitResult = [this](TSmppClient*, const TSubmitResult& r) {
      results.push_back(r);
    };
    client->Connect();
    ASSERT_TRUE(WaitUntil([&] {
      return client->RcxState() == TLinkState::Bound &&
             client->TcxState() == TLinkState::Bound;
    }));
  }
  // The client is destroyed before the simulator it is connected to. The code page goes back to
  // 1252 because IncomingTextIsDecodedInEveryCoding sets 1251.
  void TearDown() override {
    client.reset();
    sim.reset();
    SetAnsiCodePage("1252");
    platform::SetTimeScale(1.0);
  }

  struct Arrival {
    QString text;
    int parts;
  };
  std::unique_ptr<smscsim::TSmscSimulator> sim;
  std::unique_ptr<TSmppClient> client;
  std::vector<Arrival> arrived;
  std::vector<std::string> lines;
  std::vector<TDeliveredMessage> messages;
  std::vector<TSubmitResult> results;
};

// Every row must take more than one part, and the simulator's rebuilt text must equal what was
// sent, over as many parts as SendMessage returned sequence numbers. The GSM text repeats five
// extension characters ({, }, €, [ and ]), each taking two septets.
TEST_F(MessageTest, EveryEncodingAndSplitArrivesWhole) {
  const QString gsm = QString("{Price} 5€ @ [x] ").repeated(20);  // 360 chars
  const QString cyr = QString("Привет, мир! ").repeated(12);      // UCS-2
  const QString emoji = QString("a😀").repeated(60);               // surrogates
  struct Row {
    const char* name;
    QString text;
    TTextEncoding encoding;
    TSplit split;
    int parts;
  } rows[] = {
      {"GSM 7-bit, 8-bit reference", gsm, TTextEncoding::Auto, TSplit::Udh8, 0},
      {"GSM 7-bit, 16-bit reference", gsm, TTextEncoding::Gsm7, TSplit::Udh16,
       0},
      {"GSM 7-bit, SAR", gsm, TTextEncoding::Gsm7, TSplit::Sar, 0},
      {"UCS-2, 8-bit reference", cyr, TTextEncoding::Auto, TSplit::Udh8, 0},
      {"UCS-2 with surrogate pairs", emoji, TTextEncoding::Ucs2, TSplit::Udh8,
       0},
      {"Latin-1, SAR", QString("déjà vu ").repeated(30), TTextEncoding::Latin1,
       TSplit::Sar, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    arrived.clear();
    results.clear();
    TMessageOptions options;
    options.encoding = row.encoding;
    options.split = row.split;
    // SendMessage returns one sequence number per submit_sm, or an empty list when nothing was
    // sent; LastSendError then gives the reason.
    const auto seqs =
        client->SendMessage("1234", "555", row.text.toStdString(), options);
    ASSERT_GT(seqs.size(), 1u) << client->LastSendError();
    ASSERT_TRUE(WaitUntil([&] { return !arrived.empty(); }));
    EXPECT_EQ(arrived[0].text, row.text);
    EXPECT_EQ(arrived[0].parts, static_cast<int>(seqs.size()));
    ASSERT_TRUE(WaitUntil([&] { return results.size() == seqs.size(); }));
    // Results come one per part, in the order of the returned sequence numbers.
    for (std::size_t i = 0; i < seqs.size(); ++i) {
      EXPECT_EQ(results[i].sequence_number, seqs[i]);
      EXPECT_EQ(results[i].outcome, TSubmitOutcome::Accepted);
    }
  }
  // One message_payload carries any length in one submit_sm.
  arrived.clear();
  // TSplit::Payload puts the whole text in message_payload, so even 360 characters give a single
  // sequence number.
  TMessageOptions payload;
  payload.split = TSplit::Payload;
  const auto one =
      client->SendMessage("1234", "555", gsm.toStdString(), payload);
  ASSERT_EQ(one.size(), 1u);
}

// Each refusal returns an empty list with a reason, and the unchanged SequenceCounter shows that
// no PDU was numbered.
TEST_F(MessageTest, WhatCannotBeCarriedIsRefusedAndNothingSent) {
  const uint32_t before = client->SequenceCounter();
  struct Row {
    const char* name;
    std::string text;
    TTextEncoding encoding;
    const char* error;
  } rows[] = {
      {"a Cyrillic letter in GSM 7-bit", "abc Ж", TTextEncoding::Gsm7, "at 4"},
      {"a Euro sign in Latin-1", "5€", TTextEncoding::Latin1, "at 1"},
      {"not UTF-8", "\xC3(", TTextEncoding::Auto, "UTF-8"},
      {"more than 255 parts", std::string(255 * 153 + 1, 'a'),
       TTextEncoding::Gsm7, ""},
  };
  // The error gives the offending character's index: Ж is at 4 in "abc Ж" and € at 1 in "5€". An
  // empty expected string matches any error. The 255 × 153 + 1 letters need 256 parts of 153
  // septets.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TMessageOptions options;
    options.encoding = row.encoding;
    EXPECT_TRUE(client->SendMessage("1", "2", row.text, options).empty());
    EXPECT_NE(client->LastSendError().find(row.error), std::string::npos)
        << client->LastSendError();
  }
  EXPECT_EQ(client->SequenceCounter(), before);
}

// +DELIVER lines use the host code page, 1251 here, while OnMessage carries the text as UTF-16 for
// every data_coding.
TEST_F(MessageTest, IncomingTextIsDecodedInEveryCoding) {
  SetAnsiCodePage("1251");
  struct Row {
    const char* name;
    QString text;
    uint8_t coding;
    std::string shown;  // in the +DELIVER line, Windows-1251
  } rows[] = {
      {"GSM default, read as the octets stand", "Hello", 0, "Hello"},
      {"IA5", "plain ascii", 1, "plain ascii"},
      // No é in 1251: '?', not a look-alike letter.
      {"Latin-1", "caf\u00e9", 3, "caf?"},
      {"UCS-2", "Привет", 8, "\xCF\xF0\xE8\xE2\xE5\xF2"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    messages.clear();
    lines.clear();
    // sendMoNow returns the number of PDUs it sent, one here.
    ASSERT_EQ(sim->sendMoNow(row.text, row.coding), 1);
    ASSERT_TRUE(WaitUntil([&] { return !messages.empty(); }));
    EXPECT_EQ(QString::fromStdU16String(messages[0].unicode), row.text);
    EXPECT_EQ(messages[0].data_coding, row.coding);
    ASSERT_EQ(lines.size(), 1u);
    // The line must end with ":" and the shown text, and no NUL octet from the PDU may reach it.
    EXPECT_TRUE(lines[0].ends_with(":" + row.shown + "\n")) << lines[0];
    EXPECT_EQ(lines[0].find('\0'), std::string::npos);
  }
}

// Sets arrive in order, out of order, or with a part missing. A complete set is reported once as 3
// parts; a set missing part 2 is reported part by part when the reassembly time-out passes, 600 ms
// at this time scale.
TEST_F(MessageTest, ConcatenatedMoIsReportedOnceOrPartByPart) {
  const QString text = QString("Привет из трёх частей! ").repeated(6);
  struct Row {
    const char* name;
    smscsim::TConcatKind kind;
    std::vector<int> order;
    int reports;  // +DELIVER lines
  } rows[] = {
      {"8-bit header in order", smscsim::TConcatKind::Udh8, {1, 2, 3}, 1},
      {"16-bit header out of order", smscsim::TConcatKind::Udh16, {3, 1, 2}, 1},
      {"SAR out of order", smscsim::TConcatKind::Sar, {2, 3, 1}, 1},
      {"a part missing: the rest after the time-out",
       smscsim::TConcatKind::Udh8,
       {1, 3},
       2},
  };
  // Each row uses a new reference, from 41 on, so no set mixes with parts of an earlier one still
  // held.
  uint16_t reference = 40;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    messages.clear();
    lines.clear();
    smscsim::TMoParts how;
    how.kind = row.kind;
    how.dataCoding = 8;
    how.reference = ++reference;
    how.parts = 3;
    how.order = row.order;
    // sendMoConcatenated returns how many parts it sent, which is the length of order.
    ASSERT_EQ(sim->sendMoConcatenated(text, how),
              static_cast<int>(row.order.size()));
    ASSERT_TRUE(WaitUntil(
        [&] { return static_cast<int>(messages.size()) == row.reports; }));
    // The extra pump shows that no further report comes.
    test::Pump(50);
    EXPECT_EQ(static_cast<int>(lines.size()), row.reports);
    if (row.reports == 1) {
      EXPECT_EQ(QString::fromStdU16String(messages[0].unicode), text);
      EXPECT_EQ(messages[0].parts, 3);
    } else {
      // Parts 1 and 3 come as separate reports, in that order.
      EXPECT_EQ(messages[0].concat.seq, 1);
      EXPECT_EQ(messages[1].concat.seq, 3);
    }
  }
}

}  // namespace
}  // namespace smpp
