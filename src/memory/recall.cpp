/*
 * Answers one tool call by searching two places and joining the results in a single object.
 * Execute settles whose data may be searched, Run checks the inputs and picks the sources, and the
 * two search methods each build a list. An optional thread id travels from Execute down to the SQL
 * and narrows the search to that thread. A source that is absent or fails gives an empty list
 * instead of an error, so one broken source does not hide the other's results.
 */
#include "memory/recall.h"

#include <nlohmann/json.hpp>

#include <cmath>

#include "platform/log.h"
#include "platform/timefmt.h"
#include "platform/unicode.h"

namespace tolvex::memory {

using json::Json;
using json::OrderedJson;

// The scope names in this text must stay equal to the strings Run compares against, since the
// model picks its argument from here.
std::string RecallTool::Description() const {
  return "Search your memory and past conversations. Use this to look up things you've learned, find previous "
         "discussions, or remember context from earlier threads.\n\n"
         "Scopes:\n"
         "- \"all\" (default): search both memories and conversations\n"
         "- \"memories\": only search stored knowledge (facts, preferences, documents)\n"
         "- \"conversations\": only search past chat threads and messages\n\n"
         "Examples:\n"
         "- recall(query: \"deployment process\") — find anything related to deployment\n"
         "- recall(query: \"user preferences\", scope: \"memories\") — search only stored memories\n"
         "- recall(query: \"database migration\", scope: \"conversations\") — find past discussions";
}

// The default of 5 and the maximum of 20 repeat what Run applies on its own, so a change to either
// number has to be made in both places.
Json RecallTool::InputSchema() const {
  return Json{
      {"type", "object"},
      {"required", Json::array({"query"})},
      {"properties",
       {{"query",
         {{"type", "string"}, {"description", "What to search for — a topic, keyword, or natural language question"}}},
        {"scope",
         {{"type", "string"},
          {"description",
           "Where to search: 'all' (default), 'memories' (stored knowledge), or 'conversations' (past threads)"},
          {"enum", Json::array({"all", "memories", "conversations"})},
          {"default", "all"}}},
        {"limit",
         {{"type", "integer"},
          {"description", "Max results per source (default 5)"},
          {"default", 5},
          {"minimum", 1},
          {"maximum", 20}}}}}};
}

Error RecallTool::Execute(const Context& ctx, const Json& inputs, Json& result) {
  std::optional<std::string> only_thread;
  // For a guest the optional is set even when the id is empty, and that differs from leaving it
  // unset: an empty id finds nothing, while an unset one opens the memories and the owners'
  // threads.
  if (IsGuest(ctx)) only_thread = json::GetString(inputs, "_thread_id");
  auto r = Run(inputs, only_thread);
  if (!r.ok()) return r.error();
  // Run returns an OrderedJson but the tool interface takes a Json, so the value crosses by being
  // written out and parsed again.
  Json out;
  json::Parse(json::Marshal(*r), &out);
  result = std::move(out);
  return Error();
}

// Builds the result in a fixed key order. A scope outside the three known ones is not an error:
// neither branch runs and the object holds just the query and the scope.
Result<OrderedJson> RecallTool::Run(const Json& inputs, const std::optional<std::string>& only_thread) {
  const Json* q = inputs.is_object() ? json::Find(inputs, "query") : nullptr;
  if (!q || !q->is_string() || q->get<std::string>().empty()) return Error::New("query is required");
  std::string query = q->get<std::string>();
  std::string scope = json::GetString(inputs, "scope");
  if (scope.empty()) scope = "all";
  int64_t limit = 5;
  const Json* l = json::Find(inputs, "limit");
  // Fractions are cut and large values capped: 7.9 becomes 7 and 50 becomes 20. A negative, zero
  // or non-numeric limit keeps the 5.
  if (l && l->is_number()) {
    double d = l->get<double>();
    if (d > 0) limit = std::min<int64_t>(static_cast<int64_t>(std::trunc(d)), 20);
  }
  OrderedJson out = OrderedJson::object();
  out["query"] = query;
  out["scope"] = scope;
  if (scope == "all" || scope == "memories") {
    // With a thread restriction the memory search is skipped altogether, yet the key is still
    // written, as an empty list with count 0.
    OrderedJson m = only_thread ? OrderedJson::array() : SearchMemories(query, limit);
    size_t n = m.size();
    out["memories"] = std::move(m);
    out["memories_count"] = n;
  }
  if (scope == "all" || scope == "conversations") {
    OrderedJson c = SearchConversations(query, limit, only_thread);
    // The list may be null instead of an empty array; the count is then 0 and the null is passed
    // on as it is.
    size_t n = c.is_array() ? c.size() : 0;
    out["conversations"] = std::move(c);
    out["conversations_count"] = n;
  }
  return out;
}

// Holds the manager through its shared pointer for the whole search, so replacing the current
// manager meanwhile does not destroy this one. Optional fields are left out when empty.
OrderedJson RecallTool::SearchMemories(const std::string& query, int64_t limit) {
  OrderedJson out = OrderedJson::array();
  auto mgr = manager_ ? manager_() : nullptr;
  if (!mgr) return out;
  for (const auto& m : mgr->RetrieveRelevant(query, "", limit)) {
    OrderedJson r = OrderedJson::object();
    r["content"] = m.content;
    if (!m.category.empty()) r["category"] = m.category;
    if (!m.source.empty()) r["source"] = m.source;
    if (!m.source_name.empty()) r["source_name"] = m.source_name;
    // A missing similarity is treated as 0, and a 0 is not written at all.
    double sim = m.similarity ? static_cast<double>(*m.similarity) : 0;
    if (sim != 0) r["similarity"] = sim;
    r["created_at"] = FormatRFC3339(m.created_at);
    out.push_back(std::move(r));
  }
  return out;
}

namespace {

// A stored time that cannot be parsed becomes the default Time value, so one bad timestamp does
// not cost the whole row.
std::string TimeText(const db::Row& r, size_t i) {
  auto t = ParseStoredTime(r.Text(i));
  return t.ok() ? FormatRFC3339(*t) : FormatRFC3339(Time{});
}

}  // namespace

// The words must already be in lower case, because only the text is lowered here. The "..." marks
// come on top of n, so a result cut on both sides has up to n + 6 bytes.
std::string ExtractSnippet(const std::string& content, const std::vector<std::string>& words, size_t n) {
  std::string text = content;
  std::string trimmed = unicode::TrimSpace(content);
  // Content may be a JSON array of typed parts; the text parts are then joined with spaces so that
  // the snippet shows prose. If an element is not an object, or no text is found, the raw content
  // is used.
  if (!trimmed.empty() && trimmed[0] == '[') {
    Json j;
    if (json::Parse(content, &j) && j.is_array()) {
      bool all_objects = true;
      std::string joined;
      bool first = true;
      for (const auto& el : j) {
        if (!el.is_object()) {
          all_objects = false;
          break;
        }
        if (json::GetString(el, "type") == "text") {
          const Json* t = json::Find(el, "text");
          if (t && t->is_string()) {
            if (!first) joined += ' ';
            joined += t->get<std::string>();
            first = false;
          }
        }
      }
      if (all_objects && !joined.empty()) text = joined;
    }
  }
  // Finds the earliest position of any word. There may be none, for example when the query matched
  // only the JSON around the text parts; the snippet is then the beginning of the text.
  std::string lower = unicode::ToLower(text);
  size_t best = std::string::npos;
  for (const auto& w : words) {
    size_t p = lower.find(w);
    if (p != std::string::npos && (best == std::string::npos || p < best)) best = p;
  }
  // Lower-casing may change lengths; positions are applied to the original
  // text within its bounds.
  if (best == std::string::npos) return text.size() > n ? text.substr(0, n) + "..." : text;
  if (text.size() <= n) return text;
  size_t L = text.size();
  // Puts about a third of the window before the match. With n = 200 and a match at 300 in 1000
  // bytes, the window is 234 to 434.
  int64_t start = static_cast<int64_t>(best) - static_cast<int64_t>(n / 3);
  if (start < 0) start = 0;
  size_t end = static_cast<size_t>(start) + n;
  // Near the end the window slides back to keep its full length: with 350 bytes and a match at
  // 300, it becomes 150 to 350 instead of 234 to 434.
  if (end > L) {
    end = L;
    start = static_cast<int64_t>(L) - static_cast<int64_t>(n);
    if (start < 0) start = 0;
  }
  std::string s = text.substr(static_cast<size_t>(start), end - static_cast<size_t>(start));
  if (start > 0) s = "..." + s;
  if (end < L) s += "...";
  return s;
}

OrderedJson RecallTool::SearchConversations(const std::string& query, int64_t limit,
                                            const std::optional<std::string>& only_thread) {
  auto db = db_ ? db_() : nullptr;
  if (!db) return OrderedJson::array();
  if (only_thread && only_thread->empty()) return OrderedJson::array();
  auto words = unicode::Fields(unicode::ToLower(query));
  // A query of blanks passes the check in Run but has no words, and without this return the WHERE
  // clause would have empty parentheses.
  if (words.empty()) return OrderedJson::array();
  std::string conds;
  std::vector<db::Value> args;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i) conds += " AND ";
    // Each word must occur in the title or in the one joined message, so words spread over two
    // messages do not match together unless the title supplies the rest.
    conds += "(LOWER(t.title) LIKE ? OR LOWER(m.content) LIKE ?)";
    args.push_back(db::V("%" + words[i] + "%"));
    args.push_back(db::V("%" + words[i] + "%"));
  }
  // Arguments follow the order of the placeholders: two patterns per word, then the thread id if
  // there is one, then the limit. Two words without a thread make five.
  if (only_thread) args.push_back(db::V(*only_thread));
  args.push_back(db::V(limit));
  // The left join keeps threads without messages, which can still match by title, and DISTINCT
  // folds a thread with several matching messages into one row. Missing type and creator values
  // count as 'chat' and 'owner'.
  std::string sql =
      "SELECT DISTINCT t.id, t.title, t.updated_at,\n"
      "(SELECT COUNT(*) FROM messages WHERE thread_id = t.id) as msg_count\n"
      "FROM threads t\n"
      "LEFT JOIN messages m ON t.id = m.thread_id\n"
      "WHERE (" +
      conds +
      ")\n"
      "AND COALESCE(t.type, 'chat') = 'chat'\n" +
      // A guest searches its own thread; an owner searches no guest's
      // thread (what guests wrote stays out of an owner's prompt).
      std::string(only_thread ? "AND t.id = ?\n" : "AND COALESCE(t.created_by, 'owner') <> 'guest'\n") +
      "ORDER BY t.updated_at DESC\n"
      "LIMIT ?";
  auto rows = db->QueryAll(sql, args);
  if (!rows.ok()) {
    log::Printf("[Recall] Conversation search error: {}", rows.error().message());
    return OrderedJson::array();
  }
  OrderedJson out;  // null when no readable row
  for (const auto& r : *rows) {
    // Rows skipped here have already used up part of the SQL limit, so fewer threads than asked
    // for may come back.
    if (r.IsNull(1) || r.IsNull(2)) {
      log::Printf("[Recall] Scan error: {}", "converting NULL to string is unsupported");
      continue;
    }
    OrderedJson c = OrderedJson::object();
    std::string id = r.Text(0);
    c["thread_id"] = id;
    c["title"] = r.Text(1);
    c["updated_at"] = TimeText(r, 2);
    c["message_count"] = r.Int(3);
    // Snippets: up to three messages holding any of the words, newest first.
    std::string sconds;
    std::vector<db::Value> sargs{db::V(id)};
    for (size_t i = 0; i < words.size(); ++i) {
      // OR is used here, unlike the AND above, because some words may occur only in the title and
      // no message need hold them all.
      if (i) sconds += " OR ";
      sconds += "LOWER(content) LIKE ?";
      sargs.push_back(db::V("%" + words[i] + "%"));
    }
    sargs.push_back(db::V(int64_t{3}));
    auto srows = db->QueryAll("SELECT role, content, created_at FROM messages\nWHERE thread_id = ? AND (" + sconds +
                                  ")\nORDER BY created_at DESC LIMIT ?",
                              sargs);
    OrderedJson snippets = OrderedJson::array();
    if (srows.ok()) {
      for (const auto& sr : *srows) {
        if (sr.IsNull(0) || sr.IsNull(1)) continue;
        OrderedJson s = OrderedJson::object();
        s["role"] = sr.Text(0);
        s["content"] = ExtractSnippet(sr.Text(1), words, 200);
        s["created_at"] = TimeText(sr, 2);
        snippets.push_back(std::move(s));
      }
    }
    // A thread found by its title alone has no matching message, and its entry then carries no
    // snippets key.
    if (!snippets.empty()) c["snippets"] = std::move(snippets);
    if (out.is_null()) out = OrderedJson::array();
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace tolvex::memory
