// Where a transaction on a shared store stands with the guess that saves its first round trip:
// that no other instance wrote since this one's last transaction. A transaction either asks
// (the lock and the site's counters in one round trip) or guesses (its start and the check wait
// in the pipeline for its first read or its commit). Every state and its transitions are here;
// the store reports what happened and asks what it may do.
#pragma once

#include <cstdint>

namespace meterd {

class GuessProtocol {
 public:
  enum class Phase {
    kIdle,           // no transaction of ours
    kAsking,         // asked where the site stands; no answer yet
    kAskedChanged,   // another instance wrote since: memory is to catch up
    kAskedCaughtUp,  // ... and memory caught up
    kAskedQuiet,     // nobody else wrote: memory matches the database
    kGuessQueued,    // began on the guess; its start waits in the queue
    kGuessSending,   // its start is in the pipeline being run
    kGuessSent,      // its start ran; the check in it passed
    kGuessWrong,     // the pipeline that carried the guess failed; to be rolled back
    kGuessUndone,    // rolled back after a wrong guess: the work runs again after asking
  };
  enum class Event {
    kAsk,            // a plain Begin sends its question
    kAnswerQuiet,    // its answer: nothing written elsewhere
    kAnswerChanged,  // its answer: another instance wrote
    kGuess,          // a Begin on the guess queues its start
    kCaughtUp,       // memory read what the others wrote
    kSend,           // what waits in the queue goes into a pipeline
    kSent,           // that pipeline ran
    kFailed,         // that pipeline failed
    kEnd,            // committed (or had nothing to commit), or a read-only start
    kRollback,       // rolled back
  };

  Phase phase() const { return m_phase; }
  // Whether the next transaction may guess: enough quiet transactions in a row since the last
  // wrong guess.
  bool MayGuess() const { return m_quietRun >= m_guessAfter; }
  int64_t QuietRun() const { return m_quietRun; }
  int64_t GuessAfter() const { return m_guessAfter; }

  void On(Event event);

  bool OnGuess() const {
    return m_phase == Phase::kGuessQueued || m_phase == Phase::kGuessSending || m_phase == Phase::kGuessSent ||
           m_phase == Phase::kGuessWrong;
  }
  // The guess's start still waits in the queue: nothing of this transaction reached the database.
  bool Unsent() const { return m_phase == Phase::kGuessQueued; }
  bool Failed() const { return m_phase == Phase::kGuessWrong || m_phase == Phase::kGuessUndone; }
  // Memory matches the database as it stood at this transaction's start.
  bool MemoryCurrent() const {
    return m_phase == Phase::kAskedQuiet || m_phase == Phase::kAskedCaughtUp || OnGuess();
  }
  // The sequences' positions at this transaction's start are known, so ids are handed out here.
  bool IdsKnown() const { return m_phase != Phase::kIdle && m_phase != Phase::kAsking && m_phase != Phase::kGuessUndone; }

  // Where the quiet transactions in a row it takes to guess again stop doubling.
  static constexpr int64_t kGuessAfterMost = 256;

 private:
  Phase m_phase = Phase::kIdle;
  // Transactions in a row, up to the last commit, that saw nothing of another instance's; how
  // many it takes to guess, doubled by every wrong guess.
  int64_t m_quietRun = 0, m_guessAfter = 1;
};

}  // namespace meterd
