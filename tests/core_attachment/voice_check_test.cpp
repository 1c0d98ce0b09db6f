/*
 * Checks ValidVoice on Ogg Opus streams, both from memory and through a reader that delivers them
 * in pieces. Most inputs start as a list of well-formed pages, have one property changed and are
 * then encoded, so the refusal can be traced to that property. The reader tests use a scripted
 * source that limits its pieces, fails at a chosen byte and logs the requests it gets. Together
 * they cover what makes a stream acceptable, how it is read and what happens when reading goes
 * wrong.
 */
#include "core/attachment/voice_check.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "support/ogg_opus_fixture.hpp"

namespace mervik {
namespace {

using test::kOggBos;
using test::kOggContinued;
using test::kOggEos;
using test::OggOpusOptions;
using test::OggPage;

using Pages = std::vector<OggPage>;

// On a fixture error the test is marked failed and an empty list returned. encode does likewise
// with bytes; without that mark, rows expecting a refusal would match on empty input.
Pages pages(const OggOpusOptions& options = {}) {
  auto out = test::oggOpusPages(options);
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().text());
  return out.value_or(Pages{});
}

Bytes encode(const Pages& list) {
  auto out = test::encodeOggPages(list);
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().text());
  return out.value_or(Bytes{});
}

Bytes withoutTail(Bytes bytes, std::size_t count) {
  bytes.resize(bytes.size() > count ? bytes.size() - count : 0);
  return bytes;
}

// A well-formed stream changed by `edit` before it is encoded.
Bytes edited(const std::function<void(Pages&)>& edit, const OggOpusOptions& options = {}) {
  // The edit sees pages, not bytes, and may index them directly, so the options must yield enough
  // pages. That is why the rows that drop or swap audio pages ask for 3000 ms at 20 packets a
  // page.
  Pages list = pages(options);
  edit(list);
  return encode(list);
}

// A stream whose OpusHead packet is `head` (re-laced on page 0).
Bytes withHead(const test::OpusHead& head) {
  return edited([&](Pages& list) {
    list[0].body = test::encodeOpusHead(head);
    // The segment table must add up to the new body's size. Left stale after a head of another
    // length, it would break the page framing, and the row would no longer test the head.
    list[0].segments = test::oggLacing(list[0].body.size());
  });
}

TEST(ValidVoiceTest, Table) {
  struct Case {
    const char* what;
    std::function<Bytes()> make;
    bool valid;
  };
  // Page 0 carries the OpusHead, page 1 starts the comments and audio follows. The 70000-letter
  // title needs more than one page, as a page holds at most 255 x 255 = 65025 body bytes. Segments
  // {10, 9} still cover the 19-byte head, so only the split into two packets is wrong. Numbering
  // counts from page 1 on: page 0 may say 7, but page 1 may not say 2. Of the final granule only
  // zero is refused, so all ones passes.
  const Case cases[] = {
      {"one-second mono stream", [] { return encode(pages()); }, true},
      {"stereo stream", [] { return encode(pages({.channels = 2})); }, true},
      {"ten seconds on many pages", [] { return encode(pages({.durationMs = 10000, .packetsPerPage = 7})); }, true},
      {"long comment header over several pages",
       [] { return encode(pages({.comments = {"TITLE=" + std::string(70000, 't')}})); }, true},
      {"wrong page checksums (not checked)",
       [] { return edited([](Pages& l) { for (auto& p : l) p.crc = 0xdeadbeef; }); }, true},
      {"BOS flag again on an audio page (not checked)", [] { return edited([](Pages& l) { l[2].headerType |= kOggBos; }); }, true},
      {"page 0 sequence number not zero (not checked)", [] { return edited([](Pages& l) { l[0].sequence = 7; }); }, true},
      {"empty", [] { return Bytes{}; }, false},
      {"first page only", [] { return encode({pages()[0]}); }, false},
      {"cut inside the first page", [] { return withoutTail(encode({pages()[0]}), 1); }, false},
      {"capture pattern", [] { return edited([](Pages& l) { l[0].capture = {'O', 'g', 'g', 's'}; }); }, false},
      {"first page version 1", [] { return edited([](Pages& l) { l[0].version = 1; }); }, false},
      {"first page without BOS", [] { return edited([](Pages& l) { l[0].headerType = 0; }); }, false},
      {"first page BOS and EOS", [] { return edited([](Pages& l) { l[0].headerType = kOggBos | kOggEos; }); }, false},
      {"first page BOS and continued", [] { return edited([](Pages& l) { l[0].headerType = kOggBos | kOggContinued; }); }, false},
      {"first page of two segments",
       [] { return edited([](Pages& l) { l[0].segments = {10, 9}; }); }, false},
      {"OpusHead magic", [] { return withHead({.magic = "OpusHeaX"}); }, false},
      {"OpusHead version 0", [] { return withHead({.version = 0}); }, false},
      {"OpusHead version 2", [] { return withHead({.version = 2}); }, false},
      {"no channels", [] { return withHead({.channels = 0}); }, false},
      {"three channels", [] { return withHead({.channels = 3}); }, false},
      {"three channels in family 1", [] { return encode(pages({.channels = 3, .mappingFamily = 1})); }, false},
      {"stereo in mapping family 1 with its table", [] { return encode(pages({.channels = 2, .mappingFamily = 1})); }, false},
      {"family 1 byte in a 19-byte head", [] { return withHead({.channels = 2, .mappingFamily = 1}); }, false},
      {"page 1 of another serial", [] { return edited([](Pages& l) { l[1].serial += 1; }); }, false},
      {"audio page of another serial", [] { return edited([](Pages& l) { l.back().serial += 1; }); }, false},
      {"page 1 numbered 2", [] { return edited([](Pages& l) { l[1].sequence = 2; }); }, false},
      {"a page missing",
       [] { return edited([](Pages& l) { l.erase(l.begin() + 2); }, {.durationMs = 3000, .packetsPerPage = 20}); }, false},
      {"two pages swapped",
       [] { return edited([](Pages& l) { std::swap(l[2], l[3]); }, {.durationMs = 3000, .packetsPerPage = 20}); }, false},
      {"audio page version 1", [] { return edited([](Pages& l) { l.back().version = 1; }); }, false},
      {"audio page capture pattern", [] { return edited([](Pages& l) { l.back().capture[3] = 'X'; }); }, false},
      {"comment magic",
       [] {
         return edited([](Pages& l) {
           l[1].body = test::encodeOpusTags({.magic = "OpusTagz"});
           // Re-laced to fit the new body, leaving the magic as the only thing wrong.
           l[1].segments = test::oggLacing(l[1].body.size());
         });
       },
       false},
      {"comment page shorter than its magic",
       [] {
         return edited([](Pages& l) {
           // Seven bytes, one short of the eight-byte magic, with a matching segment table. The
           // page is well framed, so a check that compares eight bytes without looking at the
           // length first would run past the body.
           l[1].body = toBytes("OpusTag");
           l[1].segments = {7};
         });
       },
       false},
      {"comment page is the last page", [] {
         Pages l = pages();
         l.resize(2);
         // The end flag and the non-zero granule rule out two other grounds for refusal. What
         // remains is that no audio page follows the comments.
         l[1].headerType |= kOggEos;
         l[1].granule = 960;
         return encode(l);
       },
       false},
      {"single audio page with granule 0", [] { return edited([](Pages& l) { l.back().granule = 0; }); }, false},
      {"EOS granule all ones (not zero)", [] { return edited([](Pages& l) { l.back().granule = ~std::uint64_t{0}; }); }, true},
      {"no end-of-stream page", [] { return edited([](Pages& l) { l.back().headerType &= ~kOggEos; }); }, false},
      {"one byte after the end", [] {
         Bytes b = encode(pages());
         b.push_back(0);
         return b;
       },
       false},
      {"a second stream after the end", [] {
         Bytes b = encode(pages());
         // Ogg itself permits one stream after another; here the end-of-stream page must be the
         // last thing in the file, even if what follows is well formed.
         const Bytes more = encode(pages({.serial = 99}));
         b.insert(b.end(), more.begin(), more.end());
         return b;
       },
       false},
      {"EOS page cut short", [] { return withoutTail(encode(pages()), 1); }, false},
      {"body shorter than its lacing values",
       [] { return edited([](Pages& l) { l.back().body.resize(l.back().body.size() - 3); }); }, false},
      {"segment table cut off", [] {
         Pages l = pages();
         Bytes b = encode(l);
         // Encoding the last page alone gives its size, and subtracting that from the total finds
         // where it starts. Adding the fixed header size then cuts the file just before the
         // segment table.
         const Bytes last = encode({l.back()});
         b.resize(b.size() - last.size() + test::kOggHeaderSize);  // the segment count, no table
         return b;
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes bytes = c.make();
    // The explicit view selects the in-memory form; the reader form is tested separately below.
    EXPECT_EQ(ValidVoice(ByteView(bytes)), c.valid) << bytes.size() << " bytes";
  }
}

// A reader over `bytes` that hands out at most `chunk` bytes a call, records what it was asked
// for, and fails once `failAt` bytes have been read.
struct ScriptedReader {
  Bytes bytes;
  // SIZE_MAX switches a limit off, so the defaults describe a source that fills whatever it is
  // given and never fails.
  std::size_t chunk = SIZE_MAX;
  std::size_t failAt = SIZE_MAX;
  bool failAtEnd = false;  // report an error instead of the end of the stream
  std::size_t pos = 0;
  std::vector<std::size_t> asked{};

  // The returned function works on this object's position and log through `this`, so the object
  // must outlive it and stay in place. A second call to reader() continues where the first
  // stopped.
  ByteReader reader() {
    return [this](std::span<std::uint8_t> out) -> Result<std::size_t> {
      // Logged before the failure check, so the log also holds the request that was answered with
      // an error.
      asked.push_back(out.size());
      if (pos >= failAt || (failAtEnd && pos == bytes.size())) return fail("read failed");
      // The check above guarantees pos < failAt, so failAt - pos cannot wrap. With chunk 10 and
      // failAt 20, two calls asking for at least 10 bytes get 10 each and the third gets the
      // error. At the end of the bytes n is 0, which signals the end of the stream.
      const std::size_t n = std::min({out.size(), chunk, bytes.size() - pos, failAt - pos});
      std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(pos), n, out.begin());
      pos += n;
      return n;
    };
  }
};

TEST(ValidVoiceTest, ReadsThroughAFixedBufferAndRefusesReadErrors) {
  const Bytes file = encode(pages({.durationMs = 5000, .packetSize = 120}));
  // More than three buffers of data, so the check has to refill its buffer several times and pages
  // can straddle two fills.
  ASSERT_GT(file.size(), 3 * kVoiceReadBuffer);

  ScriptedReader whole{file};
  EXPECT_TRUE(ValidVoice(whole.reader()));
  ASSERT_FALSE(whole.asked.empty());
  EXPECT_TRUE(std::all_of(whole.asked.begin(), whole.asked.end(), [](std::size_t n) { return n == kVoiceReadBuffer; }));
  // Every byte is read once in 4096-byte pieces, then once more to see the end.
  EXPECT_EQ(whole.asked.size(), (file.size() + kVoiceReadBuffer - 1) / kVoiceReadBuffer + 1);

  struct Case {
    const char* what;
    std::size_t chunk;
    std::size_t failAt;
    bool failAtEnd;
    bool valid;
  };
  // Small pieces must not change the verdict, since a short read is not the end of the stream. In
  // the last row the whole file arrives but the end is never confirmed, and that is refused too.
  const Case cases[] = {
      {"one byte a call", 1, SIZE_MAX, false, true},
      {"odd pieces", 1000, SIZE_MAX, false, true},
      {"error at the start", SIZE_MAX, 0, false, false},
      {"error inside the first page", 10, 20, false, false},
      {"error inside a body", SIZE_MAX, file.size() / 2, false, false},
      {"error instead of the end", SIZE_MAX, SIZE_MAX, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedReader reader{file, c.chunk, c.failAt, c.failAtEnd};
    EXPECT_EQ(ValidVoice(reader.reader()), c.valid);
    // Nothing is asked of a reader once it has failed.
    if (c.failAt != SIZE_MAX) {
      // Reaching failAt exactly shows that the bytes before it were accepted, so the refusal comes
      // from the read error and not from something found earlier.
      EXPECT_EQ(reader.pos, std::min(c.failAt, file.size()));
    }
  }
}

TEST(ValidVoiceTest, ReaderClaimingMoreThanAskedIsRefused) {
  const Bytes file = encode(pages());
  // Claims one byte more than the span holds and writes nothing. The count has to be compared with
  // the request, because using it as it is would read beyond the buffer.
  const ByteReader liar = [](std::span<std::uint8_t> out) -> Result<std::size_t> { return out.size() + 1; };
  EXPECT_FALSE(ValidVoice(liar));
  EXPECT_TRUE(ValidVoice(file));  // plain Bytes pick the in-memory form
}

}  // namespace
}  // namespace mervik
