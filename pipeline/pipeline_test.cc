/*
 * Checks that signals and pipeline IDs survive a trip through their text form, that bad text gives
 * the exact error message, and that a failed parse leaves its target alone. The last test pins the
 * unsupported-signal error as one shared value, recognized by identity and not by its wording.
 */
#include "pipeline/pipeline.h"

#include <gtest/gtest.h>

namespace quarnel::pipeline {
namespace {

TEST(SignalTest, UnmarshalText) {
  for (const Signal* s : {&Signal::Traces(), &Signal::Metrics(), &Signal::Logs(), &Signal::Profiles()}) {
    Signal got;
    ASSERT_TRUE(got.UnmarshalText(s->String()).ok());
    EXPECT_EQ(got, *s);
    EXPECT_EQ(got.MarshalText(), s->String());
  }
  // Matching is case-sensitive, and the failed call must leave Logs in place.
  Signal keep = Signal::Logs();
  EXPECT_EQ(keep.UnmarshalText("Traces").Message(), "unknown pipeline signal: \"Traces\"");
  EXPECT_EQ(keep, Signal::Logs());
}

TEST(IDTest, Parses) {
  struct Case {
    const char* text;
    const Signal& signal;
    const char* name;
    const char* printed;
  } cases[] = {
      {"traces", Signal::Traces(), "", "traces"},
      {"logs/app", Signal::Logs(), "app", "logs/app"},
      {"  logs  /  app  ", Signal::Logs(), "app", "logs/app"},
      {"profiles", Signal::Profiles(), "", "profiles"},
      {"metrics/a/b", Signal::Metrics(), "a/b", "metrics/a/b"},
  };
  for (const Case& c : cases) {
    ID id;
    ASSERT_TRUE(id.UnmarshalText(c.text).ok()) << c.text;
    EXPECT_EQ(id.Signal(), c.signal);
    EXPECT_EQ(id.Name(), c.name);
    EXPECT_EQ(id.String(), c.printed);
  }
}

// The quoted text after "in" depends on what failed: a bad name is quoted alone ("a b"), while an
// unknown signal quotes the whole input ("Traces/x").
TEST(IDTest, RejectsAndLeavesTargetUnchanged) {
  // One character over the limit of 1024.
  const std::string long_name(1025, 'x');
  struct Case {
    std::string text;
    std::string err;
  } cases[] = {
      {"Traces", "in \"Traces\" id: unknown pipeline signal: \"Traces\""},
      {"Traces/x", "in \"Traces/x\" id: unknown pipeline signal: \"Traces\""},
      {"logs/", "in \"logs/\" id: the part after / should not be empty"},
      {"/app", "in \"/app\" id: the part before / should not be empty"},
      {"", "id must not be empty"},
      {"logs/a b", "in \"a b\" id: invalid character(s) in name \"a b\""},
      {"logs/" + long_name,
       "in \"" + long_name + "\" id: name \"" + long_name + "\" is longer than 1024 characters (1025 characters)"},
  };
  // The target starts with a signal and a name that no case contains, so even a partial write
  // would show.
  for (const Case& c : cases) {
    ID id = NewIDWithName(Signal::Metrics(), "kept");
    Error err = id.UnmarshalText(c.text);
    EXPECT_EQ(err.Message(), c.err) << c.text;
    EXPECT_EQ(id, NewIDWithName(Signal::Metrics(), "kept")) << c.text;
  }
}

TEST(IDTest, UnsupportedSignalIsOneValue) {
  EXPECT_EQ(ErrUnsupportedSignal().Message(), "telemetry type is not supported");
  // Is() finds the sentinel inside a wrapping error, but a new error with the same message does
  // not match.
  EXPECT_TRUE(Is(Errorf("wrapped: {}", ErrUnsupportedSignal()), ErrUnsupportedSignal()));
  EXPECT_FALSE(Is(Error::New("telemetry type is not supported"), ErrUnsupportedSignal()));
}

}  // namespace
}  // namespace quarnel::pipeline
