// High-level requests: several requests run one after the other as one,
// each step starting inside the notification that completed the previous
// one, with a single OnRequestDone for the whole sequence.
#include <exception>
#include <string>

#include "Pop3Client.h"
#include "Pop3Internal.h"

namespace brelvik {

namespace {

// The order the steps run in, which is not the enumeration's.
constexpr TPop3Fct kStepOrder[] = {pop3FctConnect, pop3FctUser, pop3FctPass, pop3FctRPop, pop3FctDele,
                                   pop3FctNoop,    pop3FctList, pop3FctRSet, pop3FctAPop, pop3FctRetr,
                                   pop3FctTop,     pop3FctStat, pop3FctUidl, pop3FctLast, pop3FctQuit};

}  // namespace

void TCustomPop3Cli::Open() { HighLevelAsync(pop3Open, {pop3FctConnect, pop3FctUser, pop3FctPass}); }

void TCustomPop3Cli::HighLevelAsync(TPop3Request RqType, TPop3FctSet Fcts) {
  if (Connected() && Fcts.Contains(pop3FctConnect)) throw Pop3Exception("pop3 component already connected");
  CheckReady();
  FCurrentRequest = RqType;
  FOutcome = 0;
  FPendingSteps = Fcts;
  FLastStep = pop3FctNone;
  FSequenceResult = 0;
  FSequenceActive = true;
  FOwn.FClosedDuringStep = false;
  FLastResponse.clear();
  FErrorMessage.clear();
  FOwn.FStartingSequence = true;
  DoHighLevelAsync();
}

void TCustomPop3Cli::RunStep(TPop3Fct Step) {
  switch (Step) {
    case pop3FctConnect: Connect(); break;
    case pop3FctUser: User(); break;
    case pop3FctPass: Pass(); break;
    case pop3FctRPop: RPop(); break;
    case pop3FctDele: Dele(); break;
    case pop3FctNoop: Noop(); break;
    case pop3FctList: List(); break;
    case pop3FctRSet: RSet(); break;
    case pop3FctAPop: APop(); break;
    case pop3FctRetr: Retr(); break;
    case pop3FctTop: Top(); break;
    case pop3FctStat: Stat(); break;
    case pop3FctUidl: Uidl(); break;
    case pop3FctLast: Last(); break;
    case pop3FctQuit: Quit(); break;
    case pop3FctNone: break;
  }
}

void TCustomPop3Cli::DoHighLevelAsync() {
  // Each pass removes one step, so the loop ends; it goes round again only
  // when a step refused to start.
  for (;;) {
    if (FEngineState == pop3Abort) {
      FPendingSteps.Clear();
      FSequenceResult = kPop3Aborted;
      FErrorMessage = "426 Operation aborted.";
    } else if (FOwn.FClosedDuringStep) {
      // The connection closed under a pending step. Its close leaves the
      // recorded result alone, but the step did not succeed: take it as
      // failed with the close's code, so that no further command goes to
      // the closed connection (a requested QUIT completes without one).
      if (FOutcome == 0) {
        FOutcome = kPop3ConnectionLost;
        if (FErrorMessage.empty()) FErrorMessage = "-ERR Connection closed unexpectedly";
      }
    }
    FOwn.FClosedDuringStep = false;
    FStepDone = [this] { DoHighLevelAsync(); };

    if (FOutcome != 0) {
      FSequenceResult = FOutcome;
      const bool QuitStays = FLastStep != pop3FctQuit && FPendingSteps.Contains(pop3FctQuit);
      FPendingSteps.Clear();
      if (QuitStays) FPendingSteps.Include(pop3FctQuit);
    }

    TPop3Fct Step = pop3FctNone;
    for (TPop3Fct F : kStepOrder)
      if (FPendingSteps.Contains(F)) {
        Step = F;
        break;
      }

    if (Step == pop3FctNone) {
      FPendingSteps.Clear();
      FStepDone = nullptr;
      FOwn.FStartingSequence = false;
      FCompleted = false;
      TriggerRequestDone(uint16_t(FSequenceResult));
      return;
    }

    FLastStep = Step;
    FPendingSteps.Exclude(Step);
    const bool First = FOwn.FStartingSequence;
    FOwn.FStartingSequence = false;
    std::string Failure;
    try {
      RunStep(Step);
      return;
    } catch (const std::exception& E) {
      if (First) {
        // Nothing of the sequence stays behind; the caller gets the error.
        FPendingSteps.Clear();
        FStepDone = nullptr;
        FSequenceActive = false;
        FLastStep = pop3FctNone;
        throw;
      }
      Failure = E.what();
    }
    // A later step refused to start inside the notification that ended the
    // previous one: it counts as failed with 500 and its text.
    FOutcome = kPop3NegativeReply;
    FErrorMessage = Failure;
  }
}

}  // namespace brelvik
