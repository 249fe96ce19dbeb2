// The shared store's guess, state by state: what each sequence of a transaction's events
// leaves, and what the store may then do (hand out ids, trust memory, guess next time).
#include <gtest/gtest.h>

#include <vector>

#include "meterd/store/guess.h"

namespace {

using meterd::GuessProtocol;
using E = GuessProtocol::Event;
using P = GuessProtocol::Phase;

struct Case {
  const char* what;
  std::vector<E> events;
  P phase;
  bool failed, onGuess, idsKnown, memoryCurrent;
  int64_t quietRun, guessAfter;
};

const std::vector<E> kQuietAsk{E::kAsk, E::kAnswerQuiet, E::kSend, E::kSent, E::kEnd};
const std::vector<E> kWrongGuess{E::kGuess, E::kSend, E::kFailed, E::kRollback};

std::vector<E> Then(std::vector<E> a, const std::vector<E>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(GuessProtocolTest, EachSequenceOfEventsLeavesItsState) {
  std::vector<E> manyWrong;
  for (int i = 0; i < 12; ++i) manyWrong = Then(manyWrong, kWrongGuess);
  const Case cases[] = {
      {"nothing yet", {}, P::kIdle, false, false, false, false, 0, 1},
      {"asking: ids not known yet", {E::kAsk}, P::kAsking, false, false, false, false, 0, 1},
      {"asked, nobody else wrote", {E::kAsk, E::kAnswerQuiet}, P::kAskedQuiet, false, false, true, true, 0, 1},
      {"asked, another instance wrote", {E::kAsk, E::kAnswerChanged}, P::kAskedChanged, false, false, true, false, 0, 1},
      {"asked, caught up", {E::kAsk, E::kAnswerChanged, E::kCaughtUp}, P::kAskedCaughtUp, false, false, true, true, 0, 1},
      {"a quiet transaction lets the next guess", kQuietAsk, P::kIdle, false, false, false, false, 1, 1},
      {"one that caught up does not", Then(kQuietAsk, {E::kAsk, E::kAnswerChanged, E::kCaughtUp, E::kEnd}), P::kIdle,
       false, false, false, false, 0, 1},
      {"a guess's start waits", {E::kGuess}, P::kGuessQueued, false, true, true, true, 0, 1},
      {"a read sends it", {E::kGuess, E::kSend}, P::kGuessSending, false, true, true, true, 0, 1},
      {"its check passed", {E::kGuess, E::kSend, E::kSent}, P::kGuessSent, false, true, true, true, 0, 1},
      {"a guessed transaction committed", {E::kGuess, E::kSend, E::kSent, E::kEnd}, P::kIdle, false, false, false,
       false, 1, 1},
      {"a guessed one with nothing to send", {E::kGuess, E::kEnd}, P::kIdle, false, false, false, false, 1, 1},
      {"a wrong guess", {E::kGuess, E::kSend, E::kFailed}, P::kGuessWrong, true, true, true, true, 0, 2},
      {"a wrong guess rolled back stays failed", kWrongGuess, P::kGuessUndone, true, false, false, false, 0, 2},
      {"until the work runs again after asking", Then(kWrongGuess, {E::kAsk}), P::kAsking, false, false, false, false,
       0, 2},
      {"or after guessing again", Then(kWrongGuess, {E::kGuess}), P::kGuessQueued, false, true, true, true, 0, 2},
      {"a failure after the guess went through is not the guess's",
       {E::kGuess, E::kSend, E::kSent, E::kSend, E::kFailed}, P::kGuessSent, false, true, true, true, 0, 1},
      {"nor is an asked transaction's", {E::kAsk, E::kAnswerQuiet, E::kSend, E::kFailed, E::kRollback}, P::kIdle,
       false, false, false, false, 0, 1},
      {"a rollback ends a quiet run", Then(kQuietAsk, {E::kAsk, E::kAnswerQuiet, E::kRollback}), P::kIdle, false,
       false, false, false, 0, 1},
      {"wrong guesses in a row stop doubling", manyWrong, P::kGuessUndone, true, false, false, false, 0,
       GuessProtocol::kGuessAfterMost},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GuessProtocol g;
    for (E e : c.events) g.On(e);
    EXPECT_EQ(c.phase, g.phase());
    EXPECT_EQ(c.failed, g.Failed());
    EXPECT_EQ(c.onGuess, g.OnGuess());
    EXPECT_EQ(c.phase == P::kGuessQueued, g.Unsent());
    EXPECT_EQ(c.idsKnown, g.IdsKnown());
    EXPECT_EQ(c.memoryCurrent, g.MemoryCurrent());
    EXPECT_EQ(c.quietRun, g.QuietRun());
    EXPECT_EQ(c.guessAfter, g.GuessAfter());
  }
}

// After a wrong guess the next guess waits for twice as many quiet transactions.
TEST(GuessProtocolTest, AWrongGuessDoublesTheQuietRunItTakes) {
  GuessProtocol g;
  EXPECT_FALSE(g.MayGuess());
  for (E e : kQuietAsk) g.On(e);
  EXPECT_TRUE(g.MayGuess());
  for (E e : kWrongGuess) g.On(e);
  for (E e : kQuietAsk) g.On(e);
  EXPECT_FALSE(g.MayGuess());
  for (E e : kQuietAsk) g.On(e);
  EXPECT_TRUE(g.MayGuess());
}

}  // namespace
