// Operator logos: the OTA bitmap, the data_sm parts, the outbound ring and
// the pacing of the parts by the SMSC's answers.
#include <gtest/gtest.h>

#include <QImage>
#include <QTemporaryDir>
#include <memory>
#include <vector>

#include "fake_smsc.h"
#include "smppclient/platform/platform.h"
#include "smppclient/smppclient.h"
#include "wait.h"

namespace smpp {
namespace {

using test::FakeSmsc;
using test::Hex;
using test::WaitUntil;

// Each test gets a fresh client and a temporary directory. Pictures are saved there as files and
// handed to SendNokiaLogo by path, and Queued reads back what the client put in its outbound ring,
// with no connection needed.
class LogoTest : public ::testing::Test {
 protected:
  void SetUp() override { client = std::make_unique<TSmppClient>(); }
  // The client goes before the time scale is set back to 1.0; LogoPacingTest inherits this
  // teardown after lowering the scale to 0.1.
  void TearDown() override {
    client.reset();
    platform::SetTimeScale(1.0);
  }
  // A white picture with black pixels where `black` says.
  std::string Picture(int w, int h, const std::function<bool(int, int)>& black,
                      const char* name = "logo.png") {
    // Only pure black (0, 0, 0) sets a bit, as BitmapIsOneContinuousStreamOfExactBlack shows, so
    // the callback paints qRgb(0, 0, 0) on a white field.
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(Qt::white);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        if (black(x, y)) image.setPixel(x, y, qRgb(0, 0, 0));
    // A picture with the same name overwrites the earlier one, so a test that keeps two pictures
    // gives them different names.
    const QString path = dir.filePath(name);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions that
    // return void.
    EXPECT_TRUE(image.save(path));
    return path.toStdString();
  }
  // ReadIndex names the slot taken last, so the waiting parts start one past it and end at
  // WriteIndex. An empty ring yields an empty vector.
  std::vector<QByteArray> Queued() const {
    std::vector<QByteArray> parts;
    const TOutQueue& q = client->OutQueue();
    for (int32_t i = q.ReadIndex; i != q.WriteIndex;) {
      // Slots are numbered 1 to TOutQueue::Slots, so after the last slot the index steps to 1, not
      // 0.
      i = i == TOutQueue::Slots ? 1 : i + 1;
      const auto slot = q.Slot(i);
      parts.emplace_back(reinterpret_cast<const char*>(slot.data()),
                         static_cast<qsizetype>(slot.size()));
    }
    return parts;
  }

  QTemporaryDir dir;
  // Held by pointer so a test can swap in a new client, as PartCountsFollowThePixelBytes does for
  // each row.
  std::unique_ptr<TSmppClient> client;
};

// Offsets for source "1234" (n = 4) and destination "555" (L = 3).
constexpr int kPayloadLength = 26 + 4 + 3 + 2;  // the TLV's length field
// The 16-octet header, the empty service_type, two address octets and "1234\0", then two more and
// "555\0" take 30 octets. esm_class, registered_delivery and data_coding add 3 and the tag adds 2,
// which puts the length at 35 and the UDH at 37.
constexpr int kUdh = 30 + 4 + 3;

// The length is big-endian, high octet first, so 00 8C gives 140.
int PayloadLength(const QByteArray& part) {
  return static_cast<uint8_t>(part[kPayloadLength]) << 8 |
         static_cast<uint8_t>(part[kPayloadLength + 1]);
}

// 72×14 pixels make 126 bitmap octets, and the 4-octet OTA header brings that to 130, cut into 123
// and 7. Only the first part also carries the 5-octet operator code, so the payloads are 12 + 5 +
// 123 = 140 and 12 + 7 = 19.
TEST_F(LogoTest, PartsOfTheCommonOperatorLogo) {
  client->ClientInfo().submit_source_addr_npi = 1;
  client->ClientInfo().submit_dest_addr_ton = 0x101;  // low octet only
  client->ClientInfo().submit_dest_addr_npi = 1;
  ASSERT_TRUE(client->SendNokiaLogo(
      "1234", "555", Picture(72, 14, [](int x, int) { return x == 0; })));
  const auto parts = Queued();
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(PayloadLength(parts[0]), 140);
  EXPECT_EQ(PayloadLength(parts[1]), 19);
  // Each PDU is 47 fixed octets plus both addresses, the operator code (in the first part only)
  // and its share of the bitmap. For the first part that is 182, which is 0xB6, the command_length
  // in the hex below.
  EXPECT_EQ(parts[0].size(), 47 + 4 + 3 + 5 + 123);
  EXPECT_EQ(parts[1].size(), 47 + 4 + 3 + 0 + 7);
  // Header, addresses, esm_class 0x40, registered_delivery, data_coding 4,
  // message_payload, UDH (port 5506, concatenation ref 1, 1 of 2), the
  // operator code, the OTA header, then pixels: row 0 starts with black.
  EXPECT_EQ(parts[0].left(kUdh + 12 + 5 + 4 + 1).toHex(' ').toStdString(),
            Hex("000000B6 00000103 00000000 00000001 00 00 01 3132333400"
                " 01 01 35353500 40 11 04 0424 008C"
                " 0B 05 04 1582 0000 00 03 01 02 01"
                " 30 15F0 12 0A 00 48 0E 01 80")
                .toHex(' ')
                .toStdString());
  EXPECT_EQ(parts[1].mid(kUdh, 12).toHex(' ').toStdString(),
            Hex("0B 05 04 1582 0000 00 03 01 02 02").toHex(' ').toStdString());
  EXPECT_EQ(parts[1].right(5), Hex("000D 0001 02"));
  // Sequence numbers are given out as parts are queued, one each, so the second part carries 2.
  EXPECT_EQ(test::Sequence(parts[1]), 2u);
  // Queueing starts the queue timer even though no link exists.
  EXPECT_TRUE(client->QueueTimer().Running());
}

// After the 12-octet UDH, the OTA bitmap (header, then pixels) goes out in pieces of at most 123
// octets, with 5 operator-code octets ahead of the first piece. For 96×24 that is 288 + 4 = 292 =
// 123 + 123 + 46, giving payloads of 140, 135 and 58.
TEST_F(LogoTest, PartCountsFollowThePixelBytes) {
  struct Row {
    int w, h;
    std::vector<int> payload_lengths;
  } rows[] = {
      {8, 8, {29}},
      {96, 24, {140, 135, 58}},
      {10, 3, {12 + 5 + 8}},  // 30 pixels in 4 bytes after the 4-byte header
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.w << "x" << r.h);
    // A fresh client per row, so each row's parts are the only ones in the ring.
    client = std::make_unique<TSmppClient>();
    ASSERT_TRUE(client->SendNokiaLogo(
        "1234", "555", Picture(r.w, r.h, [](int, int) { return true; })));
    std::vector<int> lengths;
    for (const auto& p : Queued()) lengths.push_back(PayloadLength(p));
    EXPECT_EQ(lengths, r.payload_lengths);
  }
}

// Bits run on across row ends with no padding, as bit x + w·y, most significant bit first. Bit 0
// gives 0x80; bits 9 and 11 give 0x40 | 0x10 = 0x50 in octet 1; bit 29 gives 0x04 in octet 3. The
// 30 bits fill 4 octets after the header 00, width 10, height 3, 01.
TEST_F(LogoTest, BitmapIsOneContinuousStreamOfExactBlack) {
  TPicture picture;
  QImage image(10, 3, QImage::Format_RGB32);
  image.fill(Qt::white);
  image.setPixel(0, 0, qRgb(0, 0, 0));
  image.setPixel(9, 0, qRgb(0, 0, 0));           // bit 9
  image.setPixel(1, 1, qRgb(0, 0, 0));           // bit 11
  image.setPixel(9, 2, qRgb(0, 0, 0));           // bit 29, the last
  image.setPixel(5, 2, qRgb(0x20, 0x20, 0x20));  // dark grey: clear
  // BMP is lossless, so the grey stays exactly 0x20 and the black exactly 0.
  const QString path = dir.filePath("stream.bmp");
  ASSERT_TRUE(image.save(path));
  picture.LoadFromFile(path.toStdString());
  std::array<uint8_t, 1001> out;
  // The return value is the count of octets written: 4 of header plus 4 of pixels.
  ASSERT_EQ(BuildLogoBitmap(picture, out), 8u);
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 8),
            (std::vector<uint8_t>{0x00, 10, 3, 0x01, 0x80, 0x50, 0x00, 0x04}));
}

// Refused calls return false and leave both the ring and the sequence counter untouched. A missing
// file is the one case that throws.
TEST_F(LogoTest, PicturesTheFormatCannotCarryAreRefused) {
  EXPECT_FALSE(client->SendNokiaLogo("1", "2", ""));  // no picture at all
  EXPECT_FALSE(client->QueueTimer().Running());
  // A width of 256 does not fit the one-octet width in the OTA header.
  EXPECT_FALSE(client->SendNokiaLogo(
      "1", "2",
      Picture(
          256, 8, [](int, int) { return false; }, "wide.png")));
  EXPECT_FALSE(client->SendNokiaLogo(
      "1", "2",
      Picture(
          100, 80, [](int, int) { return false; }, "big.png")));
  // The 8×8 picture is acceptable; the 10 000-digit destination is what fails. The final call with
  // no file still succeeds, so a picture loaded during a refused call is kept.
  EXPECT_FALSE(client->SendNokiaLogo(
      "1", std::string(10000, '5'),
      Picture(
          8, 8, [](int, int) { return false; }, "ok.png")));
  EXPECT_THROW(
      client->SendNokiaLogo("1", "2", dir.filePath("none.png").toStdString()),
      EInvalidGraphic);
  EXPECT_EQ(client->OutQueue().Waiting(), 0);
  EXPECT_EQ(client->SequenceCounter(), 0u);
  // The last picture that loaded stays for a call without a file.
  EXPECT_TRUE(client->SendNokiaLogo("1", "2", ""));
}

// Marking octet 15 before every put and reading it back after the take shows that each slot holds
// its own copy of the PDU.
TEST(OutQueue, WrapsAfterAThousandPutsAndNeverOverwrites) {
  TOutQueue q;
  OutQueueInit(q);
  // command_length 16 sits in the first four octets; the rest are zero.
  uint8_t pdu[16] = {0, 0, 0, 16};
  for (int i = 0; i < 1000; ++i) {
    pdu[15] = static_cast<uint8_t>(i);
    ASSERT_TRUE(OutQueuePut(q, pdu));
    ASSERT_TRUE(OutQueueTake(q));
    ASSERT_EQ(q.Slot(q.ReadIndex)[15], static_cast<uint8_t>(i));
  }
  // A thousand put-and-take pairs bring the write index round to 1, and with nothing waiting, a
  // take returns false.
  EXPECT_EQ(q.WriteIndex, 1);
  EXPECT_FALSE(OutQueueTake(q));
  for (int i = 0; i < 999; ++i) ASSERT_TRUE(OutQueuePut(q, pdu));
  // 999 waiting PDUs fill the ring; the next put is refused and the count stays at 999.
  EXPECT_EQ(q.Free(), 0);
  EXPECT_FALSE(OutQueuePut(q, pdu));  // the ring is full
  EXPECT_EQ(q.Waiting(), 999);
}

// A two-part logo needs two free slots at once. 498 of them leave 996 waiting, and two one-part
// logos bring that to 998. The single free slot cannot take a two-part logo, so none of it goes in
// and no sequence number is used.
TEST_F(LogoTest, AFullRingTakesNoneOfALogo) {
  const std::string two_parts = Picture(72, 14, [](int, int) { return true; });
  // The first call loads the picture; the others send it again by passing no file.
  for (int i = 0; i < 498; ++i)
    ASSERT_TRUE(client->SendNokiaLogo("1", "2", i ? "" : two_parts));
  EXPECT_EQ(client->OutQueue().Waiting(), 996);
  const uint32_t counter = client->SequenceCounter();
  const std::string one_part = Picture(
      8, 8, [](int, int) { return true; }, "one.png");
  ASSERT_TRUE(client->SendNokiaLogo("1", "2", one_part));
  ASSERT_TRUE(client->SendNokiaLogo("1", "2", one_part));
  EXPECT_FALSE(client->SendNokiaLogo("1", "2", two_parts));  // one slot free
  EXPECT_EQ(client->OutQueue().Waiting(), 998);
  EXPECT_EQ(client->SequenceCounter(), counter + 2);
  // The one free slot still takes a one-part logo.
  EXPECT_TRUE(client->SendNokiaLogo("1", "2", one_part));
}

// Against a fake SMSC: the parts are paced by its answers.
class LogoPacingTest : public LogoTest {
 protected:
  void SetUp() override {
    LogoTest::SetUp();
    platform::SetTimeScale(0.1);  // queue 5 ms, keep-alive 100 ms, retry 500 ms
    ASSERT_TRUE(smsc.Listen());
    client->ClientInfo().Host = "127.0.0.1";
    client->ClientInfo().Port = smsc.Port();
    client->Tcx().tcxTimerInterval = client->Rcx().rcxTimerInterval = 1000;
    // Only the transmitter bind is answered (0x80000002 is bind_transmitter_resp). data_sm parts
    // are recorded but left unanswered; each test answers them with Answer.
    smsc.OnPdu = [this](FakeSmsc::Connection& c, const QByteArray& pdu) {
      if (test::CommandId(pdu) == BIND_TRANSMITTER)
        smsc.Send(c, test::Pdu(0x80000002, 0, test::Sequence(pdu)));
      if (test::CommandId(pdu) == DATA_SM) parts.push_back(pdu);
    };
    client->Connect();
    ASSERT_TRUE(
        WaitUntil([&] { return client->Tcx().ClientSocket().Active(); }));
  }
  // Answers the latest part with data_sm_resp, carrying the given command_status and an empty
  // message_id, on whichever transmitter connection the fake SMSC holds now.
  void Answer(uint32_t status = 0) {
    smsc.Send(*smsc.ByBind(BIND_TRANSMITTER),
              test::Pdu(DATA_SM_RESP, status, test::Sequence(parts.back()),
                        QByteArray(1, '\0')));
  }
  // Waits for `n` parts, then makes sure no more come unasked.
  bool Parts(std::size_t n) {
    if (!WaitUntil([&] { return parts.size() >= n; })) return false;
    // Pump keeps the event loop running, so a part sent without an answer would show up as an
    // extra.
    test::Pump(60);
    return parts.size() == n;
  }
  // The last octet of the UDH: the part number in the concatenation element.
  static int PartNumber(const QByteArray& p) { return p[kUdh + 11]; }

  FakeSmsc smsc;
  std::vector<QByteArray> parts;
};

// 96×24 gives three parts. Each one waits for the answer to the one before, and after the last
// answer nothing more is sent.
TEST_F(LogoPacingTest, EachPartWaitsForTheAnswerToTheOneBefore) {
  ASSERT_TRUE(client->SendNokiaLogo(
      "1234", "555", Picture(96, 24, [](int, int) { return true; })));
  ASSERT_TRUE(Parts(1));
  Answer(0x45);  // an error answer paces like any other
  ASSERT_TRUE(Parts(2));
  Answer();
  ASSERT_TRUE(Parts(3));
  Answer();
  EXPECT_TRUE(Parts(3));
  EXPECT_EQ(PartNumber(parts[0]), 1);
  EXPECT_EQ(PartNumber(parts[2]), 3);
}

// Five parts, three of a and then two of b, with consecutive sequence numbers: the second logo
// waits behind the whole first one.
TEST_F(LogoPacingTest, TwoLogosGoOutInOrder) {
  const std::string a = Picture(
      96, 24, [](int, int) { return true; }, "a.png");
  const std::string b = Picture(
      72, 14, [](int, int) { return true; }, "b.png");
  ASSERT_TRUE(client->SendNokiaLogo("1234", "555", a));
  ASSERT_TRUE(client->SendNokiaLogo("1234", "555", b));
  ASSERT_TRUE(Parts(1));
  for (std::size_t n = 2; n <= 5; ++n) {
    Answer();
    ASSERT_TRUE(Parts(n));
  }
  std::vector<uint32_t> seqs;
  for (const auto& p : parts) seqs.push_back(test::Sequence(p));
  EXPECT_EQ(seqs, (std::vector<uint32_t>{3, 4, 5, 6, 7}));
}

// Part 2 was released by the answer to part 1 but lost with the link. It is sent again once the
// client binds anew, and part 3 then follows its answer as usual.
TEST_F(LogoPacingTest, ALinkDroppedHalfwayGoesOnAfterItBindsAgain) {
  client->Tcx().tcxTimerInterval = 0;  // find the dead link on the next tick
  ASSERT_TRUE(client->SendNokiaLogo(
      "1234", "555", Picture(96, 24, [](int, int) { return true; })));
  ASSERT_TRUE(Parts(1));
  auto* first = smsc.ByBind(BIND_TRANSMITTER);
  Answer();
  smsc.Close(*first);  // the answer released part 2 into a dying link
  // A second bind_transmitter shows the client found the dead link and bound again; the long wait
  // leaves room for the retry pause.
  ASSERT_TRUE(WaitUntil([&] { return smsc.CountByBind(BIND_TRANSMITTER) == 2; },
                        10000));
  ASSERT_TRUE(WaitUntil([&] { return parts.size() == 2; }, 10000));
  EXPECT_EQ(PartNumber(parts[1]), 2);
  Answer();
  ASSERT_TRUE(Parts(3));
  EXPECT_EQ(PartNumber(parts[2]), 3);
}

}  // namespace
}  // namespace smpp
