// Delivery to a command: the whole message is spooled first, then the command
// runs with it on its standard input; exit status 0 means it took the message.
// A message cut off by the network never reaches the command. A command that
// runs past its time, or is still running when a stop is asked, is ended
// with everything it started, and its message counts as not delivered.
#include "Process.h"
#include "SpooledDelivery.h"

namespace popfetch {

namespace {

class PipeDelivery : public SpooledDelivery {
 public:
  PipeDelivery(std::string command, int timeoutSeconds)
      : command_(std::move(command)), timeoutSeconds_(timeoutSeconds) {}

  std::string Describe() const override { return "command " + command_; }
  void Prepare() override {}

  void Commit() override {
    spool_.Rewind();
    ProcessResult r;
    try {
      r = RunShellWithInput(
          command_, [this](std::string& chunk) { return spool_.ReadChunk(chunk); }, timeoutSeconds_);
    } catch (const std::runtime_error& e) {
      spool_.Clear();
      throw DeliveryError(e.what());
    }
    spool_.Clear();
    if (r.timedOut)
      throw DeliveryError("the delivery command did not finish within " + std::to_string(timeoutSeconds_) +
                          " s (pipe_timeout) and was ended; the message stays on the server");
    if (r.interrupted)
      throw DeliveryError("the delivery command was ended by the stop; the message stays on the server");
    if (r.status < 0) throw DeliveryError("the delivery command could not run: " + r.error);
    if (r.status != 0)
      throw DeliveryError("the delivery command failed with status " + std::to_string(r.status) +
                          "; the message stays on the server");
  }

 private:
  std::string command_;
  int timeoutSeconds_;
};

}  // namespace

std::unique_ptr<Delivery> MakePipeDelivery(const std::string& Command, int TimeoutSeconds) {
  return std::make_unique<PipeDelivery>(Command, TimeoutSeconds);
}

}  // namespace popfetch
