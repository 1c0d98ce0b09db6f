/*
 * Follows an audio diagnostic through its three steps: decoding from JSON, filtering by the
 * allowed events and contexts, and writing back in a fixed field order. Decoding checks only types
 * and ranges, so a record without an event still decodes and is dropped later by
 * allowedAudioRecord. The tests take the steps separately, which shows which of them refuses a
 * given input.
 */
#include "app/voice_journals/audio_diagnostic.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "util/json.hpp"

namespace mervik::journals {
namespace {

// Throws on bad JSON, which GoogleTest reports as a failure of the running test, instead of
// reading a Result that holds no value.
boost::json::value json(std::string_view text) {
  auto parsed = parseJson(text);
  if (!parsed) throw std::runtime_error(parsed.error().text());
  return *parsed;
}

TEST(P2PAudioDiagnostic, EveryFieldIsWrittenInOrder) {
  // The keys come in the reverse of the written order, with an unknown "other" among them. The
  // output order therefore comes from the record and not from the input, and the extra key
  // disappears. The counters differ from one another, so two swapped fields would be noticed.
  auto record = P2PAudioDiagnostic::fromJson(json(R"({
    "resyncs": 15, "playbackDropped": 14, "scheduled": 13, "received": 12, "captureErrors": 11,
    "captureDropped": 10, "captured": 9, "playingOutputs": 8, "directPeers": 7, "microphone": true,
    "deaf": true, "muted": true, "context": "running", "event": "sample", "epoch": 1, "other": "x"})"));
  ASSERT_TRUE(record.has_value()) << record.error().text();
  EXPECT_EQ(serializeJson(record->toJson()),
            R"({"epoch":1,"event":"sample","context":"running","muted":true,"deaf":true,"microphone":true,)"
            R"("directPeers":7,"playingOutputs":8,"captured":9,"captureDropped":10,"captureErrors":11,)"
            R"("received":12,"scheduled":13,"playbackDropped":14,"resyncs":15})");
  // Zero values are written too.
  EXPECT_EQ(serializeJson(P2PAudioDiagnostic{}.toJson()),
            R"({"epoch":0,"event":"","context":"","muted":false,"deaf":false,"microphone":false,)"
            R"("directPeers":0,"playingOutputs":0,"captured":0,"captureDropped":0,"captureErrors":0,)"
            R"("received":0,"scheduled":0,"playbackDropped":0,"resyncs":0})");
}

// An unknown event drops the record; an unknown context is written as "unknown".
TEST(P2PAudioDiagnostic, EventsOutsideTheListAreDroppedContextsReplaced) {
  struct Case {
    std::string event;
    std::string context;
    std::optional<std::string> writtenContext;  // nullopt: the record is dropped
  };
  // Matching is exact, including case and trailing characters: "Sample" and "sample\n" lose the
  // whole record, while "Running" loses only its context.
  const Case cases[] = {
      {"sample", "running", "running"},
      {"started", "suspended", "suspended"},
      {"stopped", "closed", "closed"},
      {"input-lost", "interrupted", "interrupted"},
      {"output-error", "running", "running"},
      {"audio-context", "running", "running"},
      {"capture-error", "running", "running"},
      {"worklet-unavailable", "running", "running"},
      {"sample", "", "unknown"},
      {"sample", "Running", "unknown"},
      {"sample", "ended\n{\"pid\":1}", "unknown"},
      {"Sample", "running", std::nullopt},
      {"", "running", std::nullopt},
      {"checking", "running", std::nullopt},  // a WebRTC state, not an audio event
      {"sample\n", "running", std::nullopt},
  };
  for (const auto& c : cases) {
    P2PAudioDiagnostic record;
    record.Event = c.event;
    record.Context = c.context;
    // A value the filter has no reason to touch, to show that the other fields pass through.
    record.Captured = 42;
    auto allowed = allowedAudioRecord(record);
    ASSERT_EQ(allowed.has_value(), c.writtenContext.has_value()) << c.event << "/" << c.context;
    if (!allowed) continue;
    EXPECT_EQ(allowed->Context, *c.writtenContext) << c.event << "/" << c.context;
    EXPECT_EQ(allowed->Event, c.event);
    EXPECT_EQ(allowed->Captured, 42u);
  }
}

TEST(P2PAudioDiagnostic, DecodingKeepsTheFieldTypes) {
  struct Case {
    const char* in;
    bool accepted;
  };
  // The limits follow the field widths: 4294967295 is the largest 32-bit value and one more is
  // refused, and 18446744073709551615 still fits in 64 bits. A number such as 1e3 is accepted
  // because it is whole, while 0.25 is not. A null field is accepted, but null in place of the
  // record is an error.
  const Case cases[] = {
      {R"({"Event": "sample", "DIRECTPEERS": 4294967295, "captured": 18446744073709551615})", true},
      {R"({"captured": 1e3, "muted": null})", true},
      {R"(null)", false},
      {R"({"directPeers": 4294967296})", false},
      {R"({"captured": -1})", false},
      {R"({"epoch": 0.25})", false},
      {R"({"event": 3})", false},
      {R"({"muted": 1})", false},
  };
  for (const auto& c : cases) {
    auto record = P2PAudioDiagnostic::fromJson(json(c.in));
    EXPECT_EQ(record.has_value(), c.accepted) << c.in;
    if (!record) {
      EXPECT_TRUE(record.error().text().starts_with("invalid audio diagnostic")) << record.error().text();
    }
  }
  // Reads the values back, since acceptance alone would not show that keys in another case reach
  // their fields or that 1e3 becomes 1000.
  auto folded = P2PAudioDiagnostic::fromJson(json(R"({"Event": "sample", "DIRECTPEERS": 4294967295, "captured": 1e3})"));
  ASSERT_TRUE(folded.has_value());
  EXPECT_EQ(folded->Event, "sample");
  EXPECT_EQ(folded->DirectPeers, 4294967295u);
  EXPECT_EQ(folded->Captured, 1000u);
}

}  // namespace
}  // namespace mervik::journals
