// The guess's transitions, all in one place.
#include "meterd/store/guess.h"

#include <algorithm>

namespace meterd {

void GuessProtocol::On(Event event) {
  using P = Phase;
  switch (event) {
    case Event::kAsk:
      m_phase = P::kAsking;
      return;
    case Event::kAnswerQuiet:
      if (m_phase == P::kAsking) m_phase = P::kAskedQuiet;
      return;
    case Event::kAnswerChanged:
      if (m_phase == P::kAsking) m_phase = P::kAskedChanged;
      return;
    case Event::kGuess:
      m_phase = P::kGuessQueued;
      return;
    case Event::kCaughtUp:
      if (m_phase == P::kAskedChanged) m_phase = P::kAskedCaughtUp;
      return;
    case Event::kSend:
      if (m_phase == P::kGuessQueued) m_phase = P::kGuessSending;
      return;
    case Event::kSent:
      if (m_phase == P::kGuessSending) m_phase = P::kGuessSent;
      return;
    case Event::kFailed:
      if (m_phase != P::kGuessSending) return;
      // Instances are taking turns: guess less often.
      m_phase = P::kGuessWrong;
      m_guessAfter = std::min(m_guessAfter * 2, kGuessAfterMost);
      return;
    case Event::kEnd:
      // A transaction that saw nothing of another instance's lets the next one guess sooner:
      // the sequences then stand at the ids it used.
      if (OnGuess() || m_phase == P::kAskedQuiet)
        ++m_quietRun;
      else if (m_phase != P::kIdle)
        m_quietRun = 0;
      m_phase = P::kIdle;
      return;
    case Event::kRollback:
      // Memory may hold what was undone: the next transaction asks.
      m_quietRun = 0;
      m_phase = Failed() ? P::kGuessUndone : P::kIdle;
      return;
  }
}

}  // namespace meterd
