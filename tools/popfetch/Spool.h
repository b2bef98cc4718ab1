// A message held until it is complete: in memory up to a limit, then in an
// unnamed temporary file, so that a large message does not take the memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace popfetch {

class Spool {
 public:
  explicit Spool(size_t MemoryLimit = 8u << 20);
  ~Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  void Clear();
  // Throws std::runtime_error when the temporary file cannot be written.
  void Append(const char* Data, size_t Len);
  uint64_t Size() const { return size_; }
  // The first bytes (up to Max), for reading the header.
  std::string Head(size_t Max) const;

  // Reading back from the start: Rewind, then ReadChunk or ReadLine until false.
  void Rewind();
  bool ReadChunk(std::string& Chunk);
  // A line with its '\n' (the last may lack one).
  bool ReadLine(std::string& Line);

 private:
  void SpillToFile();
  void WriteAt(const char* Data, size_t Len, uint64_t At);
  // The bytes appended since the last write go to the file.
  void WritePending();
  bool Fill();

  size_t limit_;
  std::string mem_;
  int fd_ = -1;
  std::string pending_;  // the last bytes, not yet in the file
  uint64_t size_ = 0;    // in all
  // Reading state.
  uint64_t readPos_ = 0;
  std::string rbuf_;
  size_t rbufPos_ = 0;
};

}  // namespace popfetch
