// The `task_turn_notes` table: the notes the window showed at the end of a turn that the
// family's own session record does not hold (an interrupt with no call open, a stopped or
// crashed agent), kept with the turn they ended so a reloaded history shows them there.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/connection.h"

namespace tw::store {

struct TurnNoteRecord {
  int64_t task_id = 0;
  // The turn's user message, counted from 0 among the chat's user messages, as the window
  // numbered it when it sent the message.
  int64_t user_ordinal = 0;
  std::string text;
  std::optional<std::string> level;  // the live note's: "warning", "error" or none
  int64_t noted_at_ms = 0;           // Unix milliseconds
  // The note of an agent that went in the middle of the turn (it crashed, was killed, its
  // server died): the calls the turn left unfinished were cut by that, not by the user.
  bool crashed = false;
  bool operator==(const TurnNoteRecord&) const = default;
};

void insert_turn_note(Conn& c, const TurnNoteRecord& r);
// Keeps a note the chat just showed at the end of the turn of the user message `ordinal`
// (none: a send the window did not number, which keeps nothing). A failed write is logged
// under `tag` and costs the note there, never the turn's end.
void keep_turn_note(StoreHandle& db, int64_t task_id, std::optional<uint32_t> ordinal,
                    std::string text, std::optional<std::string> level, std::string_view tag);
// The same for the error note of an agent that went mid-turn (see TurnNoteRecord::crashed).
void keep_crash_note(StoreHandle& db, int64_t task_id, std::optional<uint32_t> ordinal,
                     std::string text, std::string_view tag);
// The task's notes in the order they were shown.
std::vector<TurnNoteRecord> list_turn_notes(Conn& c, int64_t task_id);

}  // namespace tw::store
