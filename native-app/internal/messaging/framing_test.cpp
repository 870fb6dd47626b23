/*
 * Checks frames from both sides with in-memory streams: readFramed against hand-built input,
 * WriteMessage against the bytes and the number of calls it produces. Errors are compared by text
 * for the step they name, and by value or with Is where the cause must stay recognisable. The
 * header helper builds prefixes with encodeLength, whose two byte orders are pinned separately
 * against fixed bytes.
 */
#include "messaging/framing.h"

#include <gtest/gtest.h>

#include "messaging/endian.h"
#include "messaging/protocol.h"

namespace corvelle::messaging {
namespace {

std::string header(std::uint32_t n) {
  const auto h = encodeLength(n, nativeEndian);
  // The count of 4 is needed because a header usually holds zero bytes, at which a C string would
  // end.
  return std::string(reinterpret_cast<const char*>(h.data()), 4);
}

TEST(EndianTest, HostOrderAndBothEncodings) {
  EXPECT_EQ(nativeEndian, ByteOrder::kLittleEndian);  // every machine we build on
  // 300 is 1 * 256 + 44, and 44 is 0x2C.
  const std::array<std::byte, 4> le{std::byte{0x2C}, std::byte{0x01}, std::byte{0}, std::byte{0}};
  EXPECT_EQ(encodeLength(300, ByteOrder::kLittleEndian), le);
  EXPECT_EQ(decodeLength(le, ByteOrder::kLittleEndian), 300u);
  const std::array<std::byte, 4> be{std::byte{0}, std::byte{0}, std::byte{0x01}, std::byte{0x2C}};
  EXPECT_EQ(encodeLength(300, ByteOrder::kBigEndian), be);
  EXPECT_EQ(decodeLength(be, ByteOrder::kBigEndian), 300u);
}

TEST(ReadFramedTest, Outcomes) {
  const std::string full(maxMessageSize, 'x');
  const struct {
    std::string name;
    std::string input;
    std::string wantPayload;
    std::string wantError;  // empty: success
    std::size_t leftOver = 0;
  } cases[] = {
      {"empty input", "", "", "EOF"},
      {"two header bytes", "\x05\x00", "", "messaging: read length: unexpected EOF"},
      {"zero length", header(0), "", ""},
      {"payload", header(3) + "abcdef", "abc", "", 3},
      {"limit exactly", header(maxMessageSize) + full, full, ""},
      {"limit plus one", header(maxMessageSize + 1) + "abc", "",
       "messaging: message exceeds 524288 bytes", 3},
      {"high bit set", "\xff\xff\xff\xff", "", "messaging: message exceeds 524288 bytes"},
      {"short payload", header(10) + "abcd", "", "messaging: read payload: unexpected EOF"},
      {"no payload", header(10), "", "messaging: read payload: unexpected EOF"},
  };
  for (const auto& c : cases) {
    io::MemoryReader in(c.input, 1);  // one byte a read: short reads everywhere
    Result<std::string> got = readFramed(in);
    if (c.wantError.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().text();
      EXPECT_EQ(*got, c.wantPayload) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().text(), c.wantError) << c.name;
    }
    // Shows where reading stopped. A length of 3 before "abcdef" leaves "def" for the next frame,
    // and a length over the limit leaves the three bytes after the header untouched.
    EXPECT_EQ(in.remaining(), c.leftOver) << c.name;
  }
}

TEST(ReadFramedTest, ErrorIdentities) {
  io::MemoryReader empty("");
  EXPECT_EQ(readFramed(empty).error(), io::kEOF);
  // All bits set is far over the limit in either byte order.
  io::MemoryReader big("\xff\xff\xff\xff");
  EXPECT_EQ(readFramed(big).error(), errMessageTooLarge);
  const Error broken = NewError("broken");
  // The header promises four bytes and only two follow, so the reader's own error arrives in the
  // middle of the payload. It must gain the prefix and still be found by Is.
  io::MemoryReader failing(header(4) + "ab", SIZE_MAX, broken);
  const Error err = readFramed(failing).error();
  EXPECT_EQ(err.text(), "messaging: read payload: broken");
  EXPECT_TRUE(Is(err, broken));
}

// Only the nonce is filled in, so its length alone sets the size of the encoded record.
Response withNonce(std::string nonce) {
  Response r;
  r.Nonce = std::move(nonce);
  return r;
}

TEST(WriteMessageTest, HeaderThenPayloadInTwoCalls) {
  io::MemoryWriter out;
  ASSERT_FALSE(WriteMessage(out, withNonce("n")));
  // Empty members are written too, which makes this 34 bytes, the number the header must carry.
  const std::string payload = R"({"nonce":"n","api":"","result":""})";
  EXPECT_EQ(out.data(), header(payload.size()) + payload);
  EXPECT_EQ(out.calls(), 2);
}

TEST(WriteMessageTest, SizeLimitIsInclusive) {
  // The JSON around an empty nonce is 33 bytes, and each "a" adds exactly one since it needs no
  // escaping. A nonce of maxMessageSize - 33 therefore lands right on the limit.
  const std::size_t overhead = json::Marshal(withNonce("")).size();
  io::MemoryWriter out;
  ASSERT_FALSE(WriteMessage(out, withNonce(std::string(maxMessageSize - overhead, 'a'))));
  EXPECT_EQ(out.data().size(), 4 + maxMessageSize);

  io::MemoryWriter tooBig;
  EXPECT_EQ(WriteMessage(tooBig, withNonce(std::string(maxMessageSize - overhead + 1, 'a'))),
            errMessageTooLarge);
  // Not even the header may go out, as it would announce a payload that never follows.
  EXPECT_EQ(tooBig.calls(), 0);
}

TEST(WriteMessageTest, WriteFailures) {
  io::MemoryWriter failHeader;
  failHeader.fail_at = 0;
  const Error err = WriteMessage(failHeader, withNonce("n"));
  EXPECT_EQ(err.text(), "messaging: write length: write failed");
  EXPECT_TRUE(Is(err, failHeader.failure));
  // After a failed header the payload is not attempted.
  EXPECT_EQ(failHeader.calls(), 1);

  io::MemoryWriter failPayload;
  // Index 1 is the payload, the header having gone out as call 0.
  failPayload.fail_at = 1;
  EXPECT_EQ(WriteMessage(failPayload, withNonce("n")).text(),
            "messaging: write payload: write failed");

  io::MemoryWriter shortPayload;
  // The writer takes 33 of the 34 payload bytes and reports no error, so the failure can come only
  // from the count check in WriteOnce.
  shortPayload.short_at = 1;
  EXPECT_EQ(WriteMessage(shortPayload, withNonce("n")).text(),
            "messaging: write payload: short write");
}

}  // namespace
}  // namespace corvelle::messaging
