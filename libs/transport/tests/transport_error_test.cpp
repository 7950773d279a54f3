/*
 * Pins the exact wording of transport and handshake errors and the sorting of errno values into
 * classes. The two text tests walk tables that pair a built error with its full message, so a
 * changed word or number fails a row. The errno test checks the class of each listed code and, for
 * some codes, the error built from it.
 */
#include "lumaro/transport/transport_error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace lumaro::transport {
namespace {

using protocol::ProtocolError;
using protocol::RejectReason;

TEST(TransportError, Texts) {
  struct Case {
    TransportError error;
    const char* text;
  } cases[] = {
      {TransportError::io(EINVAL, "boom"), "socket error: boom"},
      {TransportError::from_protocol(ProtocolError::bad_magic()),
       "protocol error: peer does not speak this protocol (bad magic)"},
      {TransportError::closed(), "connection closed by the peer"},
      {TransportError::no_client_address(), "no client address yet"},
      {TransportError::frame_too_large(0, MAX_FRAME_BYTES), "frame of 0 bytes cannot be sent (1..=4726784)"},
      {TransportError::authentication_failed(), "a message failed authentication"},
  };
  // The bound 4726784 in the expected text is MAX_FRAME_BYTES written out, so changing that
  // constant means changing the row.
  for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text);
}

TEST(HandshakeError, Texts) {
  struct Case {
    HandshakeError error;
    const char* text;
  } cases[] = {
      {TransportError::closed(), "connection closed by the peer"},
      {HandshakeError::timed_out(), "the peer did not finish the secure handshake in time"},
      {HandshakeError::cancelled(), "cancelled"},
      {HandshakeError::refused(RejectReason::Busy, 6), "the host refused the session: Busy (host protocol version 6)"},
      {HandshakeError::unexpected(), "unexpected message during the secure handshake"},
      {HandshakeError::failed("the client's first message did not verify"),
       "the secure handshake failed: the client's first message did not verify"},
  };
  // The first row builds its HandshakeError straight from a TransportError, whose text must come
  // through unchanged.
  for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text);
}

TEST(TransportError, ErrnoClasses) {
  for (int e : {ECONNRESET, ECONNABORTED, ENOTCONN, EPIPE}) {
    EXPECT_EQ(classify_errno(e), ErrnoClass::Closed);
    EXPECT_EQ(transport_error_from_errno(e), TransportError::closed());
  }
  for (int e : {EAGAIN, ETIMEDOUT, EINTR}) EXPECT_EQ(classify_errno(e), ErrnoClass::Retry);
  // EBADF is in neither list above and must end up as Io.
  EXPECT_EQ(transport_error_from_errno(EBADF).kind, TransportError::Kind::Io);
}

}  // namespace
}  // namespace lumaro::transport
