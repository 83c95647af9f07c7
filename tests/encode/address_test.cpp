// The address rule every sender shares.
#include "smppclient/pdu/address.h"

#include <gtest/gtest.h>

namespace smpp {
namespace {

TEST(AddressTypeTest, FromHowTheAddressIsWritten) {
  struct Row {
    const char* typed;
    int ton, npi;
    const char* sent;
  } const rows[] = {
      {"+447700900123", 1, 1, "447700900123"},  // the '+' never goes out
      {"447700900123", 0, 0, "447700900123"},
      {"0044770090012", 0, 0, "0044770090012"},
      {"1234", 0, 0, "1234"},
      {"MyShop", 5, 0, "MyShop"},
      {"Info-24", 5, 0, "Info-24"},
      {"+12a", 5, 0, "+12a"},  // not a number: kept as written
      {"+", 5, 0, "+"},
      {"", 0, 0, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.typed);
    const TAddress a = AddressType(r.typed);
    EXPECT_EQ(a.ton, r.ton);
    EXPECT_EQ(a.npi, r.npi);
    EXPECT_EQ(a.address, r.sent);
  }
}

}  // namespace
}  // namespace smpp
