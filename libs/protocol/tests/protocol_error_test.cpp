/*
 * Checks the text that ProtocolError gives for the kinds of error built in the table. Each row
 * pairs a factory call with its exact wording, and one loop compares them, so changing a message
 * means changing its row here.
 */
#include "lumaro/protocol/protocol_error.h"

#include <gtest/gtest.h>

namespace lumaro::protocol {
namespace {

// The truncated row passes 4, which its text does not show. Codes appear as two hex digits: 0x00
// keeps both zeros, and 12 becomes 0x0c.
TEST(ProtocolError, Texts) {
  struct Case {
    ProtocolError error;
    const char* text;
  } cases[] = {
      {ProtocolError::truncated(4), "message is truncated"},
      {ProtocolError::trailing_bytes(), "unexpected bytes after the end of the message"},
      {ProtocolError::too_long(4097, 4096), "length 4097 exceeds the maximum of 4096"},
      {ProtocolError::unknown_message_type(0x00), "unknown control message type 0x00"},
      {ProtocolError::unknown_message_type(0x2f), "unknown control message type 0x2f"},
      {ProtocolError::unknown_datagram_kind(12), "unknown datagram kind 0x0c"},
      {ProtocolError::bad_magic(), "peer does not speak this protocol (bad magic)"},
      {ProtocolError::unsupported_version(5), "peer uses protocol version 5, this side uses 6"},
      {ProtocolError::invalid_field("frame length"), "invalid value in field `frame length`"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run reports every wrong text.
  for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text);
}

}  // namespace
}  // namespace lumaro::protocol
