// The window's pure helpers: the inspector's PDU description from
// hand-written octets, and the load test's latency figures.
#include <gtest/gtest.h>

#include <QByteArray>
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "loadtest.h"
#include "smppclient/pdu/describe.h"

namespace {

// Turns spaced hex into octets and returns the description lines. QByteArray::fromHex skips
// characters that are not hex digits, so the cases may group octets with spaces.
std::vector<std::string> Describe(const char* hex,
                                  smpp::TDefaultAlphabet alphabet) {
  const QByteArray bytes = QByteArray::fromHex(QByteArray(hex));
  // The span points into the local QByteArray, which lives until DescribePdu returns. The result
  // is a vector of std::string, so nothing keeps pointing into the buffer afterward.
  return smpp::DescribePdu(
      std::span(reinterpret_cast<const uint8_t*>(bytes.data()),
                static_cast<std::size_t>(bytes.size())),
      alphabet);
}

// One described PDU: its hex, the whole lines it must yield, and text it must not contain.
struct TDescribeCase {
  const char* name;
  const char* hex;
  // Each entry must equal a full line exactly (std::find, not a substring search). Other lines may
  // appear before, between or after them.
  std::vector<const char*> lines;   // expected in this order, among others
  // Checked as substrings of all lines joined, so a fragment such as "cut" fails the case wherever
  // it appears.
  std::vector<const char*> absent;  // substrings that must not appear
  // Only the GSM case overrides this default, to show how data_coding 0 is read.
  smpp::TDefaultAlphabet alphabet = smpp::TDefaultAlphabet::Latin1;
};

class DescribePduCase : public testing::TestWithParam<TDescribeCase> {};

TEST_P(DescribePduCase, SpellsOutEveryField) {
  const TDescribeCase& c = GetParam();
  const std::vector<std::string> lines = Describe(c.hex, c.alphabet);
  std::string all;
  // The joined text serves the substring checks and is printed when a check fails.
  for (const std::string& line : lines) all += line + "\n";
  // The search start moves past each match, so the expected lines must appear in the listed order.
  // For example, if "sequence_number: 7" came before "command_status", the second search would
  // start past it and fail.
  auto from = lines.begin();
  for (const char* want : c.lines) {
    const auto at = std::find(from, lines.end(), want);
    EXPECT_NE(at, lines.end())
        << "missing or out of order: " << want << "\nin:\n"
        << all;
    // A missing line leaves the start where it was, so the next expected line is still searched
    // from the last match.
    if (at != lines.end()) from = at + 1;
  }
  for (const char* bad : c.absent)
    EXPECT_EQ(all.find(bad), std::string::npos) << bad << "\nin:\n" << all;
}

// Each case runs as its own test, named by its name field.
INSTANTIATE_TEST_SUITE_P(
    Pdus, DescribePduCase,
    testing::Values(
        TDescribeCase{
            "SubmitSmResp",
            "00000017 80000004 00000000 00000007 6d73672d3132 00",
            {"command_length: 23", "command_id: 0x80000004 submit_sm_resp",
             "command_status: 0x00000000 ESME_ROK", "sequence_number: 7",
             "message_id: \"msg-12\""},
            {"cut", "TLV"}},
        TDescribeCase{"RefusedSubmitWithoutBody",
                      "00000010 80000004 00000058 00000009",
                      {"command_status: 0x00000058 ESME_RTHROTTLED",
                       "sequence_number: 9"},
                      {"message_id", "cut"}},
        TDescribeCase{"GenericNack",
                      "00000010 80000000 00000003 00000005",
                      {"command_id: 0x80000000 generic_nack",
                       "command_status: 0x00000003 ESME_RINVCMDID"},
                      {}},
        TDescribeCase{
            "BindRespWithInterfaceVersion",
            "0000001a 80000002 00000000 00000001 534d5343 00"
            "0210 0001 34",
            {"command_id: 0x80000002 bind_transmitter_resp",
             "system_id: \"SMSC\"", "TLV 0x0210 sc_interface_version (1): 52"},
            {}},
        TDescribeCase{
            "BindHidesThePassword",
            "00000024 00000001 00000000 00000002"
            "6d79756964 00 7365637265 00 746370 00 34 00 01 00",
            {"command_id: 0x00000001 bind_receiver", "system_id: \"myuid\"",
             "password: (5 characters, not shown)", "system_type: \"tcp\"",
             "interface_version: 52", "addr_ton: 0", "addr_npi: 1",
             "address_range: \"\""},
            {"secre"}},
        // A receipt: default text, then receipted_message_id and
        // message_state after the short message.
        TDescribeCase{
            "DeliverSmReceipt",
            "00000045 00000005 00000000 00000003"
            "00 01 01 363230 00 00 01 31323334 00"
            "04 00 00 00 00 00 00 00 00"
            "12 69643a31207375623a30303120646c7672 0a"
            "001e 0002 31 00"
            "0427 0001 02",
            {"command_id: 0x00000005 deliver_sm", "service_type: \"\"",
             "source_addr_ton: 1", "source_addr: \"620\"",
             "destination_addr: \"1234\"", "esm_class: 4",
             "data_coding: 0x00 default text", "sm_length: 18",
             "short_message: \"id:1 sub:001 dlvr\\n\"",
             "TLV 0x001E receipted_message_id (2): \"1\"",
             "TLV 0x0427 message_state (1): 2"},
            {"cut"}},
        TDescribeCase{"DeliverSmUcs2",
                      "0000002b 00000005 00000000 00000004"
                      "00 01 01 31 00 01 01 32 00"
                      "00 00 00 00 00 00 00 08 00"
                      "08 041f 0440 0438 0021",
                      {"data_coding: 0x08 UCS-2", "sm_length: 8",
                       "short_message: \"При!\""},
                      {}},
        TDescribeCase{
            "DataSmPayloadAndBinary",
            "00000029 00000103 00000000 00000011"
            "00 01 01 31 00 01 01 32 00 40 00 04"
            "0424 0003 0a0b0c"
            "020c 0002 0102",
            {"command_id: 0x00000103 data_sm", "data_coding: 0x04 binary",
             "TLV 0x0424 message_payload (3): 0A 0B 0C",
             "TLV 0x020C sar_msg_ref_num (2): 258"},
            {}},
        TDescribeCase{"SubmitMultiRespUnsuccess",
                      "0000001d 80000021 00000000 00000002 41 00 01"
                      "01 01 313131 00 0000000b",
                      {"message_id: \"A\"", "no_unsuccess: 1",
                       "  \"111\" ton 1 npi 1: 0x0000000B ESME_RINVDSTADR"},
                      {"cut"}},
        TDescribeCase{
            "CutShortMessage",
            "00000030 00000004 00000000 00000001"
            "00 00 01 31 00 01 01 32 00 00 00 00 00 00 00 00 00 00"
            "09 4142",
            {"sm_length: 9", "cut: short_message missing at offset 35"},
            {"TLV"}},
        TDescribeCase{"LengthDisagrees",
                      "00000040 80000015 00000000 00000002",
                      {"command_id: 0x80000015 enquire_link_resp",
                       "16 octets here, command_length says 64"},
                      {}},
        TDescribeCase{"UnknownCommandBodyAsOctets",
                      "00000013 00000099 00000000 00000001 010203",
                      {"command_id: 0x00000099 unknown", "body: 01 02 03"},
                      {}},
        TDescribeCase{"TruncatedTlv",
                      "00000018 80000002 00000000 00000001 41 00 0210 0005 34",
                      {"system_id: \"A\"",
                       "TLV 0x0210 sc_interface_version (5): cut: value "
                       "missing at offset 22"},
                      {}},
        // A concatenated part: its header apart, the UCS-2 text after it.
        TDescribeCase{"SubmitSmPartWithHeader",
                      "0000002d 00000004 00000000 00000003"
                      "00 00 00 31 00 01 01 32 00"
                      "40 00 00 00 00 01 00 08 00"
                      "0a 050003 2a0201 0048 0069",
                      {"esm_class: 64", "data_coding: 0x08 UCS-2",
                       "short_message: header 05 00 03 2A 02 01, \"Hi\""},
                      {"command_length says"}},
        // data_coding 0 as the GSM alphabet when the reader says so.
        TDescribeCase{"GsmDefaultAlphabet",
                      "00000027 00000004 00000000 00000003"
                      "00 00 00 31 00 01 01 32 00"
                      "00 00 00 00 00 01 00 00 00"
                      "04 48 69 1b65",
                      {"short_message: \"Hi€\""},
                      {"\\x1b", "command_length says"},
                      smpp::TDefaultAlphabet::Gsm7},
        TDescribeCase{"ShorterThanAHeader",
                      "00000010 80000004",
                      {"cut: 8 octets, a header needs 16"},
                      {"command_id"}}),
    [](const testing::TestParamInfo<TDescribeCase>& info) {
      // The name becomes the test's suffix, so it must hold only letters, digits and underscores.
      return std::string(info.param.name);
    });

// A trace can be handed on: a bind's password never shows, in hex either;
// the same octets elsewhere do.
TEST(PduHex, HidesABindsPasswordOnly) {
  // Each row pairs input hex with PduHex's exact output: uppercase octets joined by single spaces,
  // with each password octet written as "**". In the first row three octets are masked and the
  // terminating 00 stays visible.
  const struct {
    const char* hex;
    // The second row stops two octets into the password: after the empty first string (00), both
    // remaining octets are masked. The third row's command holds the same octets in plain view.
    const char* want;
  } rows[] = {
      {"00000020 00000002 00000000 00000002 6d7900 736563 00 7400 34 00 00 00",
       "00 00 00 20 00 00 00 02 00 00 00 00 00 00 00 02 6D 79 00 ** ** ** 00 "
       "74 00 34 00 00 00"},
      // Cut inside the password: hidden to the end.
      {"00000020 00000009 00000000 00000002 00 7365",
       "00 00 00 20 00 00 00 09 "
       "00 00 00 00 00 00 00 02 "
       "00 ** **"},
      {"00000014 80000004 00000000 00000002 736563 00",
       "00 00 00 14 80 00 00 04 00 00 00 00 00 00 00 02 73 65 63 00"},
  };
  for (const auto& row : rows) {
    // Same hex decoding as Describe, so spaces in the rows are ignored.
    const QByteArray bytes = QByteArray::fromHex(QByteArray(row.hex));
    EXPECT_EQ(
        smpp::PduHex(std::span(reinterpret_cast<const uint8_t*>(bytes.data()),
                               static_cast<std::size_t>(bytes.size()))),
        row.want);
  }
}

// Nearest rank takes the value at rank ceil(p·n) in sorted order. For {4, 1, 3, 2}, the median is
// rank ceil(0.5·4) = 2, which is 2. The p99 is rank ceil(0.99·4) = 4, which is 4.
TEST(SummarizeLatencies, NearestRankMedianP99AndMax) {
  struct Row {
    std::vector<double> ms;
    TLatencySummary want;
  };
  std::vector<double> hundred;
  // A descending input means an unsorted read of the data would give wrong ranks.
  for (int i = 100; i >= 1; --i) hundred.push_back(i);  // reversed on purpose
  // An empty input gives all zeros, and a single value is the median, p99 and max at once. For 100
  // down to 1, the ranks are 50 and 99, which give 50 and 99, and the max is 100.
  const Row rows[] = {
      {{}, {0, 0, 0, 0}},
      {{3.5}, {1, 3.5, 3.5, 3.5}},
      {{4, 1, 3, 2}, {4, 2, 4, 4}},
      {hundred, {100, 50, 99, 100}},
  };
  for (const Row& row : rows) {
    // The summary is computed from a mutable copy, so the const row data is left as it was.
    std::vector<double> ms = row.ms;
    const TLatencySummary s = SummarizeLatencies(ms);
    SCOPED_TRACE(row.ms.size());
    EXPECT_EQ(s.count, row.want.count);
    EXPECT_DOUBLE_EQ(s.median, row.want.median);
    EXPECT_DOUBLE_EQ(s.p99, row.want.p99);
    EXPECT_DOUBLE_EQ(s.max, row.want.max);
  }
}

// The window keeps a histogram, not every round trip; its percentiles stay
// within half a bucket (1/2048 of the value) of the exact nearest rank,
// and an hour-long test costs no more memory than a second.
TEST(LatencyHistogram, AgreesWithTheExactRanks) {
  // {0, 0} gives a zero reference value, where the relative tolerance vanishes.
  std::vector<std::vector<double>> inputs = {{}, {3.5}, {4, 1, 3, 2}, {0, 0}};
  std::vector<double> hundred, spread;
  for (int i = 100; i >= 1; --i) hundred.push_back(i);
  // From a microsecond to an hour, unevenly.
  for (int i = 0; i < 5000; ++i)
    spread.push_back(0.001 * std::pow(1.0037, i) + (i % 7) * 0.013);
  inputs.push_back(hundred);
  inputs.push_back(spread);
  // Three nearly equal values and one far outlier: the count and the exact max must still come out
  // right.
  inputs.push_back({2.047, 2.048, 2.049, 1e7});
  for (const std::vector<double>& in : inputs) {
    SCOPED_TRACE(in.size());
    TLatencyHistogram h;
    // The histogram is cleared before each input's values are added.
    h.Clear();
    for (double ms : in) h.Add(ms);
    std::vector<double> copy = in;
    // The exact nearest-rank figures from SummarizeLatencies serve as the reference.
    const TLatencySummary want = SummarizeLatencies(copy);
    const TLatencySummary got = h.Summary();
    EXPECT_EQ(got.count, want.count);
    // The max is compared exactly, so the histogram must keep the true maximum rather than a
    // bucket value.
    EXPECT_DOUBLE_EQ(got.max, want.max);
    for (auto [g, w] :
         {std::pair{got.median, want.median}, std::pair{got.p99, want.p99}})
      EXPECT_NEAR(g, w, w / 2048 + 0.0005);
  }
}

TEST(RatePlot, KeepsTheNewestSamplesOnly) {
  TRatePlot plot;
  // Adds kMaxSamples + 5 samples, valued 0 up to kMaxSamples + 4.
  for (std::size_t i = 0; i < TRatePlot::kMaxSamples + 5; ++i)
    plot.AddSample(static_cast<double>(i));
  ASSERT_EQ(plot.Samples().size(), TRatePlot::kMaxSamples);
  // The five oldest samples, 0 through 4, were dropped, so the oldest kept sample is 5.
  EXPECT_EQ(plot.Samples().front(), 5.0);
  plot.AddSample(-3);  // a clock step back is no negative rate
  // The negative sample is stored as 0, not as -3.
  EXPECT_EQ(plot.Samples().back(), 0.0);
  plot.Clear();
  // Clear leaves no samples at all.
  EXPECT_TRUE(plot.Samples().empty());
}

}  // namespace
