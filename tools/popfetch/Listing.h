// The server's LIST and UIDL listings as popfetch reads them. Stricter than
// the POP3 client's own parsers, which keep their design (numbers wrap in 32
// bits, a unique-id ends at the first byte outside '!'..'~'): popfetch
// deletes mail on the strength of these values, so a number that does not
// fit is refused rather than wrapped, and a message is known by the whole
// unique-id text the server sent, byte for byte.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace popfetch {

// Kept for every message on the server through the whole run: 24 bytes on
// a 64-bit machine, the id a pointer and a 31-bit length rather than a
// 16-byte view (an id is at most a listing line long).
struct ServerMessage {
  uint64_t size = 0;

 private:
  const char* uidlData_ = nullptr;

 public:
  int32_t number = 0;
  // The unique-id names this message alone: not empty, and listed once.
  // Only such a message is recorded, taken as seen, or deleted in a later
  // run; any other is fetched every run and deleted only right after its
  // delivery.
  uint32_t identified : 1 = false;

 private:
  uint32_t uidlLength_ : 31 = 0;

 public:
  // The whole text after the number in the UIDL listing; empty when the
  // server gave none. A view into the text the listing keeps for all its
  // ids (ServerListing::uidlText), not a string per message.
  std::string_view uidl() const { return {uidlData_, uidlLength_}; }
  void SetUidl(std::string_view Uidl) {
    uidlData_ = Uidl.data();
    uidlLength_ = uint32_t(Uidl.size()) & 0x7FFFFFFFu;
  }
};
static_assert(sizeof(void*) != 8 || sizeof(ServerMessage) == 24, "a message's record grew");

// "N SIZE[ anything]": N from 1 to 2^31 - 1, SIZE within 64 bits. False with
// the reason in Why for anything else.
bool ParseListLine(const std::string& Line, int32_t& Number, uint64_t& Size, std::string& Why);
// "N ID": N as for LIST, ID the rest of the line after the one blank that
// follows the number, byte for byte (empty when nothing follows N).
bool ParseUidlLine(const std::string& Line, int32_t& Number, std::string& Uidl, std::string& Why);
// The same with Uidl a view into Line.
bool ParseUidlLine(const std::string& Line, int32_t& Number, std::string_view& Uidl, std::string& Why);

// Puts each listed unique-id on its message (by number) and marks which
// messages it identifies: an id that is empty, or that two messages share,
// or a message listed twice in the UIDL listing, identifies none. Returns
// the number of listed messages left without an identity. The messages'
// ids are views of the texts Uidls points to.
size_t AssignUidls(std::vector<ServerMessage>& Messages,
                   const std::vector<std::pair<int32_t, std::string_view>>& Uidls);
// A UIDL line as kept while the listing comes in: its number and where its
// id stands in the text of all the ids (12 bytes beside the id).
struct UidlSpan {
  int32_t number;
  uint32_t offset, length;
};
// The same for ids that stand in Text (the messages' ids then view Text).
size_t AssignUidls(std::vector<ServerMessage>& Messages, std::string_view Text, const std::vector<UidlSpan>& Lines);

// Gives back the room a container's growth left beyond an eighth of what it
// holds (by a copy: for what is kept long, once it is complete).
template <class Container>
void TrimSlack(Container& C) {
  if (C.capacity() - C.size() > C.size() / 8) C.shrink_to_fit();
}

}  // namespace popfetch
