// `group_messages`: the transcripts of the group chats.
#include "store/group_messages.h"

#include "store/db.h"
#include "store/group_chats.h"

namespace tw::store {

namespace {

constexpr const char* kColumns =
    "id, group_id, ordinal, author_kind, author_member_id, content, mentions, status, created_at, thinking, segments";

constexpr std::string_view kAuthorNames[] = {"user", "member", "system"};

// Tool inputs are any JSON value; they keep the order the agent wrote them in.
nlohmann::ordered_json node_value(const json::Node& v) {
  switch (v.kind) {
    case json::Kind::kNull: return nullptr;
    case json::Kind::kBool: return v.boolean;
    case json::Kind::kUnsigned: return v.u;
    case json::Kind::kSigned: return v.i;
    case json::Kind::kFloat: return v.f;
    case json::Kind::kString: return v.str;
    case json::Kind::kArray: {
      auto out = nlohmann::ordered_json::array();
      for (const auto& item : v.items) out.push_back(node_value(item));
      return out;
    }
    case json::Kind::kObject: {
      auto out = nlohmann::ordered_json::object();
      for (const auto& m : v.members) out[m.key] = node_value(m.value);
      return out;
    }
  }
  return nullptr;
}

std::string write_mentions(const std::vector<std::string>& mentions) {
  try {
    return nlohmann::json(mentions).dump();
  } catch (const std::exception&) {
    return "[]";  // a mention that is not UTF-8 cannot be written; keep the message
  }
}

std::vector<std::string> read_mentions(std::string_view text) {
  try {
    return json::read_text(text, [](const json::Node& v) { return json::as_list(v, json::as_string); });
  } catch (const std::exception&) {
    return {};
  }
}

std::optional<std::string> segments_column(const std::optional<std::vector<GroupSegment>>& segments) {
  if (!segments) return std::nullopt;
  try {
    return write_group_segments(*segments);
  } catch (const std::exception&) {
    return std::string("[]");
  }
}

bool is_text_or_null(const Stmt& st, int col) {
  int t = st.type(col);
  return t == SQLITE_TEXT || t == SQLITE_NULL;
}

// Throws Io for a row whose columns do not have the types the record needs.
GroupMessage group_message_from_row(const Stmt& st) {
  for (int col : {0, 1, 2}) {
    if (st.type(col) != SQLITE_INTEGER) throw AppError::io("group_messages: column " + std::to_string(col) + " is not an integer");
  }
  for (int col : {3, 5, 6, 8}) {
    if (st.type(col) != SQLITE_TEXT) throw AppError::io("group_messages: column " + std::to_string(col) + " is not text");
  }
  for (int col : {4, 7, 9, 10}) {
    if (!is_text_or_null(st, col)) throw AppError::io("group_messages: column " + std::to_string(col) + " is not text");
  }
  GroupMessage m;
  m.id = st.int64(0);
  m.group_id = st.int64(1);
  m.ordinal = st.int64(2);
  m.author_kind = GroupAuthorKind::kSystem;
  for (size_t k = 0; k < std::size(kAuthorNames); ++k) {
    if (st.view(3) == kAuthorNames[k]) m.author_kind = static_cast<GroupAuthorKind>(k);
  }
  m.author_member_id = st.opt_text(4);
  m.content = st.text(5);
  m.mentions = read_mentions(st.view(6));
  m.status = st.opt_text(7);
  m.created_at = st.text(8);
  m.thinking = st.opt_text(9);
  if (!st.is_null(10)) {
    try {
      m.segments = read_group_segments(st.view(10));
    } catch (const std::exception&) {
      m.segments = std::nullopt;  // a damaged list is dropped, never the message
    }
  }
  return m;
}

std::vector<GroupMessage> collect(Stmt& st) {
  std::vector<GroupMessage> out;
  while (st.step()) out.push_back(group_message_from_row(st));
  return out;
}

}  // namespace

std::string_view group_author_wire(GroupAuthorKind k) { return kAuthorNames[static_cast<size_t>(k)]; }

GroupSegment GroupSegment::text_run(std::string text) {
  GroupSegment s;
  s.kind = Kind::kText;
  s.text = std::move(text);
  return s;
}

nlohmann::ordered_json group_segment_json(const GroupSegment& s) {
  nlohmann::ordered_json j;
  if (s.kind == GroupSegment::Kind::kText) {
    j["kind"] = "text";
    j["text"] = s.text;
    return j;
  }
  j["kind"] = "tool";
  j["toolUseId"] = s.tool_use_id;
  j["name"] = s.name;
  j["input"] = s.input;
  j["status"] = s.status;
  if (s.result) j["result"] = *s.result;
  j["isError"] = s.is_error;
  return j;
}

GroupSegment read_group_segment(const json::Node& v) {
  if (v.kind != json::Kind::kObject) json::fail_invalid_type(v, "internally tagged enum GroupSegment");
  const json::Node* tag = nullptr;
  for (const auto& m : v.members) {
    if (m.key != "kind") continue;
    if (tag) throw json::Error("duplicate field `kind`", m.key_end);
    tag = &m.value;
  }
  if (!tag) throw json::Error("missing field `kind`", v.end);
  constexpr std::string_view kKinds[] = {"text", "tool"};
  size_t kind = json::as_variant(*tag, kKinds);
  GroupSegment s;
  auto skip = [](const json::Node&) {};
  if (kind == 0) {
    s.kind = GroupSegment::Kind::kText;
    json::Record("GroupSegment::Text").required("kind", skip).required("text", s.text, json::as_string).read(v);
    return s;
  }
  s.kind = GroupSegment::Kind::kTool;
  json::Record("GroupSegment::Tool")
      .required("kind", skip)
      .required("toolUseId", s.tool_use_id, json::as_string)
      .required("name", s.name, json::as_string)
      .required("input", [&](const json::Node& n) { s.input = node_value(n); })
      .required("status", s.status, json::as_string)
      .optional("result", s.result, json::as_string)
      .defaulted("isError", s.is_error, json::as_bool)
      .read(v);
  return s;
}

std::vector<GroupSegment> read_group_segments(std::string_view text) {
  return json::read_text(text, [](const json::Node& v) { return json::as_list(v, read_group_segment); });
}

std::string write_group_segments(const std::vector<GroupSegment>& segments) {
  auto arr = nlohmann::ordered_json::array();
  for (const auto& s : segments) arr.push_back(group_segment_json(s));
  return arr.dump();
}

nlohmann::ordered_json group_message_json(const GroupMessage& m) {
  using J = nlohmann::ordered_json;
  auto opt = [](const std::optional<std::string>& v) { return v ? J(*v) : J(); };
  J j;
  j["id"] = m.id;
  j["groupId"] = m.group_id;
  j["ordinal"] = m.ordinal;
  j["authorKind"] = group_author_wire(m.author_kind);
  j["authorMemberId"] = opt(m.author_member_id);
  j["content"] = m.content;
  j["mentions"] = m.mentions;
  j["status"] = opt(m.status);
  j["createdAt"] = m.created_at;
  j["thinking"] = opt(m.thinking);
  if (m.segments) {
    J arr = J::array();
    for (const auto& s : *m.segments) arr.push_back(group_segment_json(s));
    j["segments"] = std::move(arr);
  } else {
    j["segments"] = nullptr;
  }
  return j;
}

GroupMessage insert_group_message(Conn& c, const NewGroupMessage& m) {
  get_group_chat(c, m.group_id);
  Stmt(c,
       "INSERT INTO group_messages (group_id, ordinal, author_kind, author_member_id, content, mentions, "
       "status, created_at, thinking, segments) VALUES (?1, "
       "(SELECT COALESCE(MAX(ordinal), 0) + 1 FROM group_messages WHERE group_id = ?1), "
       "?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)")
      .bind(1, m.group_id).bind(2, group_author_wire(m.author_kind)).bind(3, m.author_member_id)
      .bind(4, m.content).bind(5, write_mentions(m.mentions)).bind(6, m.status).bind(7, c.now_text())
      .bind(8, m.thinking).bind(9, segments_column(m.segments)).run();
  return get_group_message(c, sqlite3_last_insert_rowid(c.db()));
}

void update_group_message(Conn& c, int64_t id, std::string_view content, const std::vector<std::string>& mentions,
                          const std::optional<std::string>& status, const std::optional<std::string>& thinking,
                          const std::optional<std::vector<GroupSegment>>& segments) {
  int64_t n = Stmt(c, "UPDATE group_messages SET content = ?2, mentions = ?3, status = ?4, thinking = ?5, segments = ?6 WHERE id = ?1")
                  .bind(1, id).bind(2, content).bind(3, write_mentions(mentions)).bind(4, status).bind(5, thinking)
                  .bind(6, segments_column(segments)).run();
  if (n == 0) throw AppError::not_found("group message " + std::to_string(id));
}

GroupMessage get_group_message(Conn& c, int64_t id) {
  try {
    Stmt st(c, std::string("SELECT ") + kColumns + " FROM group_messages WHERE id = ?1");
    st.bind(1, id);
    if (st.step()) return group_message_from_row(st);
  } catch (const AppError&) {
    // Every failure, a database error among them, answers as the message not found (below).
  }
  throw AppError::not_found("group message " + std::to_string(id));
}

std::vector<GroupMessage> list_group_messages(Conn& c, int64_t group_id) {
  Stmt st(c, std::string("SELECT ") + kColumns + " FROM group_messages WHERE group_id = ?1 ORDER BY ordinal ASC");
  st.bind(1, group_id);
  return collect(st);
}

std::vector<GroupMessage> list_group_messages_after(Conn& c, int64_t group_id, int64_t ordinal) {
  Stmt st(c, std::string("SELECT ") + kColumns +
                 " FROM group_messages WHERE group_id = ?1 AND ordinal > ?2 ORDER BY ordinal ASC");
  st.bind(1, group_id).bind(2, ordinal);
  return collect(st);
}

std::vector<GroupMessage> list_group_messages_by_status(Conn& c, std::string_view status) {
  Stmt st(c, std::string("SELECT ") + kColumns +
                 " FROM group_messages WHERE status = ?1 ORDER BY group_id ASC, ordinal ASC");
  st.bind(1, status);
  return collect(st);
}

}  // namespace tw::store
