// Delivery to a command: the whole message is spooled first, then the command
// runs with it on its standard input; exit status 0 means it took the message.
// A message cut off by the network never reaches the command.
#include "Delivery.h"
#include "Process.h"
#include "Spool.h"

namespace popfetch {

namespace {

class PipeDelivery : public Delivery {
 public:
  explicit PipeDelivery(std::string command) : command_(std::move(command)) {}

  std::string Describe() const override { return "command " + command_; }
  void Prepare() override {}
  void Begin() override { spool_.Clear(); }

  void Line(const char* Data, size_t Len) override {
    try {
      line_.assign(Data, Len);
      line_ += '\n';
      spool_.Append(line_.data(), line_.size());
    } catch (const std::runtime_error& e) {
      throw DeliveryError(e.what());
    }
  }

  void LinePart(const char* Data, size_t Len) override {
    try {
      spool_.Append(Data, Len);
    } catch (const std::runtime_error& e) {
      throw DeliveryError(e.what());
    }
  }

  void Commit() override {
    spool_.Rewind();
    ProcessResult r;
    try {
      r = RunShellWithInput(command_, [this](std::string& chunk) { return spool_.ReadChunk(chunk); });
    } catch (const std::runtime_error& e) {
      spool_.Clear();
      throw DeliveryError(e.what());
    }
    spool_.Clear();
    if (r.status < 0) throw DeliveryError("the delivery command could not run: " + r.error);
    if (r.status != 0)
      throw DeliveryError("the delivery command failed with status " + std::to_string(r.status) +
                          "; the message stays on the server");
  }

  void Discard() noexcept override { spool_.Clear(); }

 private:
  std::string command_;
  Spool spool_;
  std::string line_;
};

}  // namespace

std::unique_ptr<Delivery> MakePipeDelivery(const std::string& Command) {
  return std::make_unique<PipeDelivery>(Command);
}

}  // namespace popfetch
