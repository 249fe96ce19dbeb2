// The frames around the records: calls and replies, notification datagrams, and the two ends'
// program-name rules, each as a table of bytes or names both ways.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "protocol/call.h"
#include "protocol/notification.h"
#include "protocol/program_name.h"

namespace {

using Bytes = std::vector<uint8_t>;

// WriteCallHeader puts eight zero bytes first, then the header word and then the procedure, each
// as a big-endian 16-bit value. So procedure 0x0426 lands as 0x04, 0x26 at bytes 10 and 11, and
// kHeaderWord shows up as 0, 1.
TEST(CallFrame, HeaderBytesAndTheirReading) {
  // The buffer runs two bytes past the header and is filled with 0xAA. The trailing 0xAA pair in
  // the expectation shows that the writer touches only the header's own bytes.
  Bytes call(protocol::kCallHeaderSize + 2, 0xAA);
  protocol::WriteCallHeader(call.data(), protocol::kHeaderWord, 0x0426);
  EXPECT_EQ((Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x04, 0x26, 0xAA, 0xAA}), call);

  // An empty word and procedure mean the reader is expected to refuse the bytes.
  struct Case {
    const char* name;
    Bytes call;
    std::optional<uint16_t> word, procedure;
  };
  // The reader accepts any header word, ignores bytes after the twelfth, needs all twelve header
  // bytes, and refuses a header if any of its first eight bytes is not zero, as the byte 7 and
  // 0x80 cases show.
  const Case cases[] = {
      {"a call", {0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 4, 9}, 1, 4},
      {"the header alone", {0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 38}, 1, 38},
      {"another header word: the reader's to judge", {0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 4}, 2, 4},
      {"one byte short", {0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}, {}, {}},
      {"empty", {}, {}, {}},
      {"a byte set before the word", {0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 4}, {}, {}},
      {"a byte set at the start", {0x80, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 4}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto header = protocol::ReadCallHeader(c.call.data(), c.call.size());
    // This asserts rather than expects, so the dereferences below only run when the table and the
    // reader agree that a header was read.
    ASSERT_EQ(c.word.has_value(), header.has_value());
    if (!header) continue;
    EXPECT_EQ(*c.word, header->headerWord);
    EXPECT_EQ(*c.procedure, header->procedure);
  }
}

// A reply starts with a big-endian 16-bit kind and two zero bytes. After that come either the
// results or a 16-bit rejection code, so 11026 becomes 0x2B, 0x12.
TEST(ReplyFrame, BytesAndTheirReading) {
  EXPECT_EQ((Bytes{0, 2, 0, 0, 7, 8}), protocol::ResultsReply({7, 8}));
  EXPECT_EQ((Bytes{0, 2, 0, 0}), protocol::ResultsReply({}));
  EXPECT_EQ((Bytes{0, 1, 0, 0, 0x2B, 0x12}), protocol::RejectingReply(11026));

  struct Case {
    const char* name;
    Bytes reply;
    uint16_t kind, code;
    bool rejection, results;
  };
  // Kinds 1 and 3 are rejections and their code is read only when both code bytes arrived, so a
  // cut code reads as 0. Kind 2 has results only once the full four-byte header is there. Fewer
  // than two bytes give kind 0, and an unknown kind such as 9 is neither a rejection nor results.
  const Case cases[] = {
      {"results", {0, 2, 0, 0, 1}, 2, 0, false, true},
      {"results without any", {0, 2, 0, 0}, 2, 0, false, true},
      {"results cut in the header", {0, 2, 0}, 2, 0, false, false},
      {"rejected", {0, 1, 0, 0, 0x2B, 0x00}, 1, 11008, true, false},
      {"rejected, the other type", {0, 3, 0, 0, 0, 151}, 3, 151, true, false},
      {"rejected, cut in the code", {0, 1, 0, 0, 0x2B}, 1, 0, true, false},
      {"a type of nothing", {0, 9, 0, 0, 0, 1}, 9, 0, false, false},
      {"one byte", {2}, 0, 0, false, false},
      {"empty", {}, 0, 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    protocol::ReplyFrame frame = protocol::ReadReply(c.reply.data(), c.reply.size());
    EXPECT_EQ(c.kind, frame.kind);
    EXPECT_EQ(c.code, frame.code);
    EXPECT_EQ(c.rejection, frame.IsRejection());
    // HasResults takes the length because a results reply cut inside its header has no results,
    // even though its kind says so.
    EXPECT_EQ(c.results, frame.HasResults(c.reply.size()));
  }
}

// Integers travel in host order: the expected bytes are made the same way, not spelled out.
Bytes Host(uint32_t v) {
  // memcpy takes the value's bytes exactly as the platform holds them, which is how the
  // notification code is expected to lay them out too.
  Bytes b(4);
  std::memcpy(b.data(), &v, 4);
  return b;
}

// Both overloads overwrite bytes of d from offset at and never grow it, so each caller sizes d to
// hold everything it puts.
void Put(Bytes& d, size_t at, const Bytes& b) { std::copy(b.begin(), b.end(), d.begin() + static_cast<long>(at)); }
void Put(Bytes& d, size_t at, const std::string& s) { std::copy(s.begin(), s.end(), d.begin() + static_cast<long>(at)); }

// Every notification has the type at 0, the service name from 4 (kept to 63 characters plus its
// terminator) and the serial at 68. After that a name runs from 72 with its flags at 336, a text
// runs from 76, and an offer puts its hold at 72 and its name at 76.
TEST(Notification, LayoutByType) {
  using namespace notification;
  const std::string service = "Meter Service@Servers@Acme";
  struct Case {
    const char* name;
    uint32_t type;
    std::string service, payload;
    uint8_t flags;
    Bytes expected;
  };
  std::vector<Case> cases;
  {
    // 72 bytes of header, 263 name characters and a terminator take 336 bytes, and the flags byte
    // makes 337; kAddNameFlag appears in that byte as 0x80.
    Bytes d(337, 0);  // a name: up to its flags
    Put(d, 0, Host(kMeteredName));
    Put(d, 4, service);
    Put(d, 68, Host(41));
    Put(d, 72, std::string("C:\\APPS\\EDIT"));
    d[336] = 0x80;
    cases.push_back({"name, added", kMeteredName, service, "C:\\APPS\\EDIT", kAddNameFlag, d});
  }
  {
    // "Hello" and its terminator end the datagram at byte 82. Bytes 72 to 75 stay zero because
    // only an offer carries a hold.
    Bytes d(76 + 6, 0);  // a text: up to its terminator
    Put(d, 0, Host(kText));
    Put(d, 4, service);
    Put(d, 68, Host(41));
    Put(d, 76, std::string("Hello"));
    cases.push_back({"text", kText, service, "Hello", 0, d});
  }
  {
    // The hold of 120 comes from Make's last argument, and "EDIT" plus its terminator ends the
    // offer at byte 81.
    Bytes d(76 + 5, 0);  // an offer: the hold before the name
    Put(d, 0, Host(kAvailable));
    Put(d, 4, service);
    Put(d, 68, Host(41));
    Put(d, 72, Host(120));
    Put(d, 76, std::string("EDIT"));
    cases.push_back({"offer", kAvailable, service, "EDIT", 0, d});
  }
  {
    // 600 characters exceed the room after byte 76. Only kMaxLength - 77 of them are kept, the
    // final byte stays zero, and the datagram is exactly kMaxLength long.
    Bytes d(kMaxLength, 0);  // a text too long: cut, and still terminated
    Put(d, 0, Host(kText));
    Put(d, 4, service);
    Put(d, 68, Host(41));
    Put(d, 76, std::string(kMaxLength - 76 - 1, 'x'));
    cases.push_back({"text cut to fit", kText, service, std::string(600, 'x'), 0, d});
  }
  {
    // 70 service characters are cut to 63 (bytes 4 to 66, with byte 67 zero) and 300 name
    // characters to 263 (bytes 72 to 334, with byte 335 zero). The flags argument is 0, so byte
    // 336 stays zero.
    Bytes d(337, 0);  // a name too long: cut before its last byte
    Put(d, 0, Host(kMeteredName));
    Put(d, 4, std::string(63, 's'));
    Put(d, 68, Host(41));
    Put(d, 72, std::string(263, 'N'));
    cases.push_back({"long service name and name", kMeteredName, std::string(70, 's'), std::string(300, 'N'), 0, d});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case passes the same serial 41, flags and hold 120. Only a name keeps the flags and
    // only an offer keeps the hold, as the expected bytes show.
    Bytes made = Make(c.type, c.service, 41, c.payload, c.flags, 120);
    EXPECT_EQ(c.expected, made);
    auto read = Read(made.data(), made.size());
    ASSERT_TRUE(read);
    EXPECT_EQ(c.type, read->type);
    // Reading gives back the service name as Make cut it, that is, its first 63 characters.
    EXPECT_EQ(c.service.substr(0, 63), read->serviceName);
    EXPECT_EQ(41u, read->serial);
    if (c.type == kMeteredName) {
      EXPECT_EQ(c.payload.substr(0, 263), read->name);
      EXPECT_EQ(c.flags, read->flags);
    } else {
      EXPECT_EQ(c.payload.substr(0, kMaxLength - 77), read->text);
      // A text read back has no hold even though Make was given 120.
      EXPECT_EQ(c.type == kAvailable ? 120u : 0u, read->holdSeconds);
    }
  }
}

// Read is given shorter lengths than the datagram holds, to check that it looks only at the bytes
// that arrived and refuses those it cannot act on.
TEST(Notification, ReadStaysWithinWhatArrived) {
  using namespace notification;
  Bytes offer = Make(kAvailable, "S", 9, "EDIT", 0, 120);
  Bytes name = Make(kMeteredName, "S", 9, "EDIT", kAddNameFlag, 0);
  // Nothing to act on: no serial, or a name without its flags.
  EXPECT_FALSE(Read(offer.data(), kNameOffset - 1));
  // A name must reach its flags byte: exactly kFlagsOffset bytes is refused, and one more is
  // accepted.
  EXPECT_FALSE(Read(name.data(), kFlagsOffset));
  EXPECT_TRUE(Read(name.data(), kFlagsOffset + 1));
  // An offer cut before its hold says no hold; cut in its name, the name ends there.
  auto cut = Read(offer.data(), kTextOffset - 1);
  ASSERT_TRUE(cut);
  EXPECT_EQ(0u, cut->holdSeconds);
  EXPECT_EQ("", cut->text);
  cut = Read(offer.data(), kTextOffset + 2);
  ASSERT_TRUE(cut);
  EXPECT_EQ(120u, cut->holdSeconds);
  EXPECT_EQ("ED", cut->text);
  // Fields without terminators end at their bounds.
  Bytes full(kMaxLength, 'A');
  uint32_t type = kText;
  std::memcpy(full.data(), &type, 4);
  auto unbounded = Read(full.data(), full.size());
  ASSERT_TRUE(unbounded);
  // Without a terminator, the service name takes its whole field of kServiceNameSize bytes and the
  // text its whole kTextSize.
  EXPECT_EQ(std::string(kServiceNameSize, 'A'), unbounded->serviceName);
  EXPECT_EQ(std::string(kTextSize, 'A'), unbounded->text);
}

// The agent's rule is case-sensitive: if ".EXE" occurs anywhere, the last four characters are
// dropped, whatever they are, so "MY.EXEC" becomes "MY." and "EXE" or "edit.exe" are kept. The
// service's rule upper-cases the name and removes ".EXE" only at its end.
TEST(ProgramNames, EachEndKeepsItsOwnRule) {
  struct Case {
    const char* name;
    const char* agent;    // what the agent matches and returns (it upper-cases first itself)
    const char* service;  // what the service stores and looks up
  };
  const Case cases[] = {
      {"EDIT.EXE", "EDIT", "EDIT"},
      {"edit.exe", "edit.exe", "EDIT"},
      {"C:\\TOOLS.EXE\\ZAPP", "C:\\TOOLS.EXE\\", "C:\\TOOLS.EXE\\ZAPP"},
      {"TOOL.EXE.BAK", "TOOL.EXE", "TOOL.EXE.BAK"},
      {"MY.EXEC", "MY.", "MY.EXEC"},
      {"c:\\apps\\my.exec.exe", "c:\\apps\\my.exec.exe", "C:\\APPS\\MY.EXEC"},
      {".EXE", "", ""},
      {"EXE", "EXE", "EXE"},
      {"XCLOCK", "XCLOCK", "XCLOCK"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The lower-case rows pass through StripExeAnywhere unchanged, because the upper-casing the
    // agent does before it lies outside this function.
    EXPECT_EQ(c.agent, protocol::StripExeAnywhere(c.name));
    EXPECT_EQ(c.service, protocol::NormalProgramName(c.name));
  }
}

}  // namespace
