/*
 * Tests response parsing, tpm_call, handle paging, NV reads and certificate splitting against a
 * ScriptedTpm. Each test that talks to it queues the answers in the order the code will ask for
 * them, runs one call, then checks the result and often the recorded commands. Small builders make
 * the reply bodies, and asked_from and piece_of pick fields out of the commands at fixed offsets.
 * Most tests are tables whose case name is printed on failure.
 */
#include <gtest/gtest.h>

#include "identity/tpm/tpm.h"
#include "identity/tpm/scripted_tpm.h"

namespace vor::tpm {
namespace {

// Builds a GetCapability reply body. The capability and the count can be set apart from the
// handles, so a page can claim more entries than it carries.
Bytes handle_page(bool more, std::vector<std::uint32_t> handles, std::uint32_t capability = TPM_CAP_HANDLES,
                  std::optional<std::uint32_t> count = std::nullopt) {
  TpmWriter w;
  w.u8(more ? 1 : 0).u32(capability).u32(count.value_or(static_cast<std::uint32_t>(handles.size())));
  for (std::uint32_t h : handles) w.u32(h);
  return w.take();
}

// Consecutive handles starting at first; first + count itself is not included.
std::vector<std::uint32_t> range(std::uint32_t first, std::uint32_t count) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t i = 0; i < count; ++i) out.push_back(first + i);
  return out;
}

// The property (first handle) asked for by a GetCapability command.
std::uint32_t asked_from(const Bytes& command) { return load_be32(command.data() + 14); }

TEST(ParseTpmResponse, ChecksTheHeader) {
  struct Case {
    const char* name;
    Bytes response;
    std::string error;  // empty: success
  };
  // The header is ten bytes: a tag of 2, a size of 4 and a response code of 4. The size field has
  // to equal the bytes received, so 12 and 9 are both refused for ten bytes. Error codes print
  // with at least three hex digits, as 0x022 shows.
  const Case cases[] = {
      {"nine bytes", Bytes{0x80, 0x01, 0, 0, 0, 9, 0, 0, 0}, "truncated TPM response"},
      {"size field says 12", Bytes{0x80, 0x01, 0, 0, 0, 12, 0, 0, 0, 0}, "TPM response size mismatch"},
      {"size field says 9", Bytes{0x80, 0x01, 0, 0, 0, 9, 0, 0, 0, 0}, "TPM response size mismatch"},
      {"error 0x18B", Bytes{0x80, 0x01, 0, 0, 0, 10, 0, 0, 0x01, 0x8B}, "TPM error 0x18B"},
      {"error 0x022", Bytes{0x80, 0x01, 0, 0, 0, 10, 0, 0, 0x00, 0x22}, "TPM error 0x022"},
      {"error 0x80280400", Bytes{0x80, 0x01, 0, 0, 0, 10, 0x80, 0x28, 0x04, 0x00}, "TPM error 0x80280400"},
      {"ok", Bytes{0x80, 0x01, 0, 0, 0, 11, 0, 0, 0, 0, 7}, ""},
  };
  for (const Case& c : cases) {
    auto result = parse_tpm_response(c.response);
    if (c.error.empty()) {
      ASSERT_TRUE(result) << c.name;
      // Only the byte after the header is returned; the one successful case carries a 7 there.
      EXPECT_EQ(*result, Bytes{7});
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().to_string(), c.error) << c.name;
    }
  }
}

TEST(TpmCall, ParameterSizePastTheEndIsTruncated) {
  ScriptedTpm tpm;
  TpmWriter body;
  body.u32(20).u16(0x0003).u8(1);  // says 20 parameter bytes, has 3
  tpm.answer_ok(body.bytes());
  // A reply to a command with sessions begins with a parameter size, so the password session is
  // what makes the 20 count as one.
  const Bytes sessions[] = {password_session()};
  auto reply = tpm_call(tpm, TPM_CC_NV_Read, {}, sessions, {});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().to_string(), "truncated TPM response");
}

TEST(TpmCall, RetriesWhileTheTpmAsksForIt) {
  ScriptedTpm tpm;
  tpm.answer_code(0x922);  // TPM_RC_RETRY
  tpm.answer_code(0x90A);  // TPM_RC_TESTING
  tpm.answer_ok(Bytes{1, 2});
  auto reply = tpm_call(tpm, TPM_CC_GetCapability, {}, {}, {});
  ASSERT_TRUE(reply) << reply.error().to_string();
  // Without sessions there is no parameter size in front, so the whole body comes back as
  // parameters.
  EXPECT_EQ(reply->parameters, (Bytes{1, 2}));
  // Two refused attempts and the one that succeeded.
  EXPECT_EQ(tpm.commands().size(), 3u);
}

TEST(TpmGetHandles, PagesAndEnds) {
  struct Case {
    const char* name;
    std::vector<Bytes> pages;
    std::vector<std::uint32_t> expected;
    std::vector<std::uint32_t> asked;  // first handle of each round
  };
  const std::uint32_t first = 0x81010000, last = 0x810100FF;
  // Expected result of the paging case: 64 handles from the first page and one from the second, 65
  // in all.
  std::vector<std::uint32_t> two_pages = range(first, 64);
  two_pages.push_back(first + 64);
  // When the TPM goes backwards, the second request starts at first + 6 but the answer's highest
  // is first + 3, so the search ends with first + 5 alone. In the unsorted page first + 2 is
  // dropped because first + 4 is already listed, and first + 6 is still taken.
  const Case cases[] = {
      {"first handle above the last, more set", {handle_page(true, {0x81020000})}, {}, {first}},
      {"64 with more, then the rest",
       {handle_page(true, range(first, 64)), handle_page(false, {first + 64})},
       two_pages,
       {first, first + 64}},
      {"stops at the first handle past the last", {handle_page(true, {first + 1, last, last + 1, last + 2})},
       {first + 1, last}, {first}},
      {"a TPM repeating the same page",
       {handle_page(true, {first, first + 1}), handle_page(true, {first, first + 1})},
       {first, first + 1},
       {first, first + 2}},
      {"a TPM going backwards", {handle_page(true, {first + 5}), handle_page(true, {first + 1, first + 3})},
       {first + 5}, {first, first + 6}},
      {"more set on an empty page", {handle_page(true, {})}, {}, {first}},
      {"unsorted within a page", {handle_page(false, {first + 4, first + 2, first + 6})}, {first + 4, first + 6}, {first}},
  };
  for (const Case& c : cases) {
    ScriptedTpm tpm;
    for (const Bytes& page : c.pages) tpm.answer_ok(page);
    auto handles = tpm_get_handles(tpm, first, last);
    ASSERT_TRUE(handles) << c.name << ": " << handles.error().to_string();
    EXPECT_EQ(*handles, c.expected) << c.name;
    std::vector<std::uint32_t> asked;
    // The command has no handles or sessions, so the capability follows the ten header bytes and
    // the first handle sits at offset 14. Comparing the whole list also shows that no further
    // request was sent.
    for (const Bytes& command : tpm.commands()) asked.push_back(asked_from(command));
    EXPECT_EQ(asked, c.asked) << c.name;
  }
}

TEST(TpmGetHandles, BadPagesFailTheWholeSearch) {
  struct Case {
    const char* name;
    Bytes page;
    std::string error;
  };
  // The page claiming 257 handles carries none, yet the error is about the count, because the
  // limit applies before any handle is read. The page claiming 3 carries one and fails as
  // truncated.
  const Case cases[] = {
      {"other capability", handle_page(false, {1}, 2), "unexpected capability"},
      {"257 handles", handle_page(false, {}, TPM_CAP_HANDLES, 257), "too many handles"},
      {"count past the end", handle_page(false, {0x81010000}, TPM_CAP_HANDLES, 3), "truncated TPM response"},
      {"no count", Bytes{0, 0, 0, 0, 1}, "truncated TPM response"},
  };
  for (const Case& c : cases) {
    ScriptedTpm tpm;
    // It sets the more flag, so the search goes on to ask for the bad page.
    tpm.answer_ok(handle_page(true, {0x81010000}));  // an earlier good round is dropped
    tpm.answer_ok(c.page);
    auto handles = tpm_get_handles(tpm, 0x81010000, 0x810100FF);
    ASSERT_FALSE(handles) << c.name;
    EXPECT_EQ(handles.error().to_string(), c.error) << c.name;
  }
}

Bytes nv_public(std::uint16_t data_size) {
  TpmWriter inner;
  // The same field order nv_data_size walks through. The 32-byte policy makes the parser step over
  // a field of variable length before it reaches the size.
  inner.u32(0x01C00002).u16(TPM_ALG_SHA256).u32(0x2000A).tpm2b(Bytes(32, 0xAA)).u16(data_size);
  TpmWriter w;
  w.tpm2b(inner.bytes()).tpm2b(Bytes(34, 0));  // nvPublic, nvName
  return w.take();
}

// Builds the body of a reply to a command with one session: the parameter size, the parameters,
// then an empty nonce, the session attributes and an empty HMAC. For 512 data bytes the parameter
// size is 514, because the buffer's own two-byte size counts.
Bytes nv_piece(ByteView data) {
  TpmWriter params;
  params.tpm2b(data);
  TpmWriter w;
  w.u32(static_cast<std::uint32_t>(params.bytes().size())).raw(params.bytes()).u16(0).u8(1).u16(0);
  return w.take();
}

// The fields of one NV_Read command that the tests compare.
struct Piece {
  std::uint32_t auth;
  std::uint16_t size;
  std::uint16_t offset;
};
// The parts before the size add up to 10 + 4 + 4 + 13 = 31, and the offset follows at 33. This
// holds only for a command with a single nine-byte session, which is what an empty password gives.
Piece piece_of(const Bytes& command) {
  // header 10, authHandle 4, nvIndex 4, auth size 4 + 9, then size, offset
  return {load_be32(command.data() + 10), load_be16(command.data() + 31), load_be16(command.data() + 33)};
}

TEST(TpmNvRead, ReadsInPiecesOfAtMost512) {
  // The sizes sit on both sides of the 512-byte limit, with an empty index and an exact multiple
  // of the limit among them.
  for (std::uint16_t size : {0, 1, 511, 512, 513, 1200, 2048}) {
    ScriptedTpm tpm;
    tpm.answer_ok(nv_public(size));
    Bytes data(size);
    // The values repeat every 256 bytes, so the order of the pieces is pinned down by the offsets
    // checked below.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
    for (std::size_t offset = 0; offset < size; offset += 512)
      tpm.answer_ok(nv_piece(ByteView(data).subspan(offset, std::min<std::size_t>(512, size - offset))));
    auto read = tpm_nv_read(tpm, 0x01C00002);
    ASSERT_TRUE(read) << size << ": " << read.error().to_string();
    EXPECT_EQ(*read, data) << size;
    // One command reads the size, then come the pieces, rounded up: 513 bytes give 1024 / 512 = 2
    // pieces and three commands, while 0 bytes give just the first command.
    EXPECT_EQ(tpm.commands().size(), 1 + (size + 511) / 512u) << size;
    // Command 0 is the NV_ReadPublic, which has a different layout, so the pieces start at 1.
    for (std::size_t i = 1; i < tpm.commands().size(); ++i) {
      Piece piece = piece_of(tpm.commands()[i]);
      EXPECT_EQ(piece.offset, (i - 1) * 512) << size;
      EXPECT_EQ(piece.size, std::min<std::size_t>(512, size - piece.offset)) << size;
      EXPECT_EQ(piece.auth, 0x01C00002u);
    }
  }
}

TEST(TpmNvRead, SizesOf1200AreThreePieces) {
  ScriptedTpm tpm;
  tpm.answer_ok(nv_public(1200));
  for (std::size_t n : {512, 512, 176}) tpm.answer_ok(nv_piece(Bytes(n, 1)));
  ASSERT_TRUE(tpm_nv_read(tpm, 0x01C00002));
  std::vector<std::uint16_t> sizes;
  for (std::size_t i = 1; i < tpm.commands().size(); ++i) sizes.push_back(piece_of(tpm.commands()[i]).size);
  // The expected sizes are written out here instead of being computed by the same formula as the
  // code.
  EXPECT_EQ(sizes, (std::vector<std::uint16_t>{512, 512, 176}));
}

TEST(TpmNvRead, FallsBackToTheOwnerOnceForTheFirstPiece) {
  ScriptedTpm tpm;
  // 600 bytes need two pieces, 512 and 88, so the second shows which authorization is kept after
  // the fallback.
  tpm.answer_ok(nv_public(600));
  tpm.answer_code(0x149);  // TPM_RC_NV_AUTHORIZATION
  tpm.answer_ok(nv_piece(Bytes(512, 2)));
  tpm.answer_ok(nv_piece(Bytes(88, 3)));
  auto read = tpm_nv_read(tpm, 0x01C00002);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(read->size(), 600u);
  // Command 1 is the refused try with the index's own authorization and command 2 repeats it as
  // owner. Command 3 goes to the owner at once, without trying the index again.
  EXPECT_EQ(piece_of(tpm.commands()[1]).auth, 0x01C00002u);
  EXPECT_EQ(piece_of(tpm.commands()[2]).auth, TPM_RH_OWNER);
  EXPECT_EQ(piece_of(tpm.commands()[3]).auth, TPM_RH_OWNER);
}

TEST(TpmNvRead, BadAnswersFail) {
  struct Case {
    const char* name;
    std::vector<Bytes> answers;
    std::string error;
  };
  TpmWriter short_public;
  // Five bytes are fewer than the ten taken up by the fixed fields alone.
  short_public.tpm2b(Bytes{0x01, 0xC0, 0x00, 0x02, 0x00});  // ends inside the fields
  TpmWriter policy_past;
  {
    TpmWriter inner;
    inner.u32(0x01C00002).u16(TPM_ALG_SHA256).u32(0).u16(200);  // authPolicy says 200 bytes
    // The 220 bytes would be enough for a 200-byte policy if the parser read on into the rest of
    // the response; it must stop at the end of the inner structure.
    policy_past.tpm2b(inner.bytes()).raw(Bytes(220, 0));  // present in the response, not in nvPublic
  }
  // With 600 bytes, 88 remain after the first piece, so 89 is one too many. A failing second piece
  // gets no owner fallback, while the owner case needs two refusals because the first piece is
  // tried twice.
  const Case cases[] = {
      {"nv public ends early", {short_public.take()}, "truncated TPM response"},
      {"auth policy past the structure", {policy_past.take()}, "truncated TPM response"},
      {"empty piece", {nv_public(600), nv_piece(Bytes(512, 0)), nv_piece({})}, "empty NV read"},
      {"more than asked", {nv_public(600), nv_piece(Bytes(512, 0)), nv_piece(Bytes(89, 0))},
       "NV read returned more than asked"},
      {"second piece fails", {nv_public(600), nv_piece(Bytes(512, 0)), Bytes{0x80, 0x01, 0, 0, 0, 10, 0, 0, 0x01, 0x4E}},
       "TPM error 0x14E"},
      {"owner fails too", {nv_public(10), Bytes{0x80, 1, 0, 0, 0, 10, 0, 0, 1, 0x49}, Bytes{0x80, 1, 0, 0, 0, 10, 0, 0, 1, 0x49}},
       "TPM error 0x149"},
  };
  for (const Case& c : cases) {
    ScriptedTpm real;
    for (const Bytes& a : c.answers) {
      // A ten-byte entry starting with 0x80 is a complete error response and is sent as it is; the
      // others are bodies that answer_ok turns into successful replies.
      if (a.size() == 10 && a[0] == 0x80) real.answer(a);
      else real.answer_ok(a);
    }
    auto read = tpm_nv_read(real, 0x01C00002);
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error().to_string(), c.error) << c.name;
  }
}

// Builds a SEQUENCE with the given number of content bytes. Content of 256 or more gets two length
// bytes, so 300 becomes 30 82 01 2C and 304 bytes in all. Below 128 the one-byte form is used only
// when long_form is false.
Bytes der_element(std::size_t content, bool long_form = true) {
  Bytes out = {0x30};
  if (content < 128 && !long_form) {
    out.push_back(static_cast<std::uint8_t>(content));
  } else if (content < 256) {
    out.insert(out.end(), {0x81, static_cast<std::uint8_t>(content)});
  } else {
    out.insert(out.end(), {0x82, static_cast<std::uint8_t>(content >> 8), static_cast<std::uint8_t>(content)});
  }
  out.resize(out.size() + content, 0x42);
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(SplitCertificates, TakesWholeElementsUpToFiller) {
  struct Case {
    const char* name;
    Bytes data;
    std::vector<std::size_t> sizes;
  };
  const Bytes cert900 = der_element(896);  // 4 header bytes: 900 in all
  // The shortest accepted element is 65 bytes, header included: 63 content bytes with a two-byte
  // header pass and 62 do not. Cutting one byte off the 900-byte element leaves its length
  // pointing past the data, so nothing is returned, but a broken element after a good one does not
  // cost the good one.
  const Case cases[] = {
      {"one 900-byte certificate and 0xFF filler", concat({cert900, Bytes(100, 0xFF)}), {900}},
      {"starts with 0xFF", concat({Bytes{0xFF}, cert900}), {}},
      {"two certificates", concat({cert900, der_element(300)}), {900, 304}},
      {"65 bytes is long enough", der_element(63, false), {65}},
      {"64 bytes is not", der_element(62, false), {}},
      {"length runs past the data", Bytes(cert900.begin(), cert900.end() - 1), {}},
      {"five length bytes", Bytes{0x30, 0x85, 0, 0, 0, 0, 70}, {}},
      {"a lone tag", Bytes{0x30}, {}},
      {"a good one, then a truncated one", concat({cert900, Bytes{0x30, 0x82, 0x10}}), {900}},
      {"empty", {}, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::size_t> sizes;
    // Sizes alone tell the cases apart, since each expected certificate has to end exactly where
    // its length says.
    for (const Bytes& cert : split_certificates(c.data)) sizes.push_back(cert.size());
    EXPECT_EQ(sizes, c.sizes) << c.name;
  }
}

}  // namespace
}  // namespace vor::tpm
