// Shell commands recognised as file reads, so a read shows as the file with its line
// numbers rather than as a raw command. Recognition is a set of fixed textual forms,
// not a shell parser: what it does not know is simply not a read.
#include <algorithm>
#include <array>
#include <charconv>

#include "drivers/codex/codex.h"
#include "drivers/codex/text_util.h"

namespace tw::codex {

namespace {

bool is_scan_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

using detail::space_len;

std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    size_t n = space_len(s, i);
    if (n) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
      i += n;
    } else {
      if (start == std::string_view::npos) start = i;
      ++i;
    }
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

struct Token {
  std::string_view text;
  size_t end = 0;
};

// Skips blanks, then runs to the next blank, "(", ";" or "|".
std::optional<Token> scan_token(std::string_view s, size_t pos) {
  while (pos < s.size() && is_scan_space(s[pos])) ++pos;
  size_t start = pos;
  while (pos < s.size() && !is_scan_space(s[pos]) && s[pos] != '(' && s[pos] != ';' && s[pos] != '|') ++pos;
  if (pos == start) return std::nullopt;
  return Token{s.substr(start, pos - start), pos};
}

std::string_view strip_quote_pair(std::string_view s) {
  if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front()) {
    return s.substr(1, s.size() - 2);
  }
  return s;
}

std::optional<std::string> clean_path(std::string_view token) {
  std::string_view p = strip_quote_pair(token);
  if (p.empty() || p.front() == '-') return std::nullopt;
  return std::string(p);
}

// A run of digits at s[pos]; the position after it.
std::optional<std::pair<uint64_t, size_t>> number_at(std::string_view s, size_t pos) {
  size_t end = pos;
  while (end < s.size() && is_digit(s[end])) ++end;
  if (end == pos) return std::nullopt;
  uint64_t v = 0;
  auto r = std::from_chars(s.data() + pos, s.data() + end, v);
  if (r.ec != std::errc()) return std::nullopt;
  return std::pair{v, end};
}

// A whole word as a number, with an optional leading "+".
std::optional<uint64_t> whole_number(std::string_view w) {
  if (!w.empty() && w.front() == '+') w.remove_prefix(1);
  auto n = number_at(w, 0);
  if (!n || n->second != w.size()) return std::nullopt;
  return n->first;
}

bool contains(std::string_view s, std::string_view what) { return s.find(what) != std::string_view::npos; }

ShellReadCommand read_from(std::string path, std::optional<uint64_t> first, std::optional<uint64_t> last = {}) {
  return ShellReadCommand{std::move(path), first, last};
}

constexpr std::string_view kGetContent = "Get-Content";

std::vector<size_t> occurrences(std::string_view s, std::string_view what) {
  std::vector<size_t> out;
  for (size_t p = s.find(what); p != std::string_view::npos; p = s.find(what, p + 1)) out.push_back(p);
  return out;
}

// The outcome of one PowerShell step: a read, "go straight to the compound forms", or
// nothing found (the next step runs).
struct StepResult {
  std::optional<ShellReadCommand> read;
  bool to_compound = false;
};

StepResult ps_range_loop(std::string_view s, const std::vector<size_t>& occ) {
  for (size_t k = 0; k < occ.size(); ++k) {
    size_t p = occ[k];
    size_t next = k + 1 < occ.size() ? occ[k + 1] : s.size();
    size_t f = s.find("for($n=", p);
    if (f == std::string_view::npos || f >= next) continue;
    auto first = number_at(s, f + 7);
    if (!first) continue;
    constexpr std::string_view kLe = ";$n -le ";
    if (s.substr(first->second, kLe.size()) != kLe) continue;
    auto last = number_at(s, first->second + kLe.size());
    if (!last || last->first < first->first) continue;
    auto token = scan_token(s, p + kGetContent.size());
    auto path = token ? clean_path(token->text) : std::nullopt;
    if (!path) return {std::nullopt, true};
    return {read_from(*path, first->first, last->first), false};
  }
  return {};
}

// "-Skip" / "-First" followed by optional blanks and a number.
std::optional<uint64_t> flag_number(std::string_view clause, std::string_view flag) {
  size_t p = clause.find(flag);
  if (p == std::string_view::npos) return std::nullopt;
  p += flag.size();
  while (p < clause.size() && space_len(clause, p)) p += space_len(clause, p);
  auto n = number_at(clause, p);
  if (!n) return std::nullopt;
  return n->first;
}

StepResult ps_select_object(std::string_view s, const std::vector<size_t>& occ) {
  for (size_t k = 0; k < occ.size(); ++k) {
    size_t p = occ[k];
    size_t next = k + 1 < occ.size() ? occ[k + 1] : s.size();
    size_t so = s.find("| Select-Object", p);
    if (so == std::string_view::npos || so >= next) continue;
    size_t semi = s.find(';', so);
    size_t end = std::min(semi == std::string_view::npos ? s.size() : semi, next);
    std::string_view clause = s.substr(so, end - so);
    auto skip = flag_number(clause, "-Skip");
    auto take = flag_number(clause, "-First");
    std::optional<uint64_t> first, last;
    if (skip) {
      first = *skip + 1;
      if (take) last = *skip + *take;
    } else if (take) {
      first = 1;
      last = *take;
    } else {
      continue;
    }
    auto token = scan_token(s, p + kGetContent.size());
    auto path = token ? clean_path(token->text) : std::nullopt;
    if (!path) return {std::nullopt, true};
    return {read_from(*path, first, last), false};
  }
  return {};
}

StepResult ps_foreach(std::string_view s, const std::vector<size_t>& occ) {
  for (size_t p : occ) {
    auto token = scan_token(s, p + kGetContent.size());
    if (!token) continue;
    size_t bar = s.find('|', token->end);
    if (bar == std::string_view::npos) continue;
    if (!helpers::trim_start_unicode(s.substr(bar + 1)).starts_with("ForEach-Object")) continue;
    auto path = clean_path(token->text);
    if (!path) return {std::nullopt, true};
    return {read_from(*path, 1), false};
  }
  return {};
}

StepResult ps_plain_statement(std::string_view s, const std::vector<size_t>& occ) {
  for (size_t p : occ) {
    size_t semi = s.find(';', p);
    std::string_view stmt = s.substr(p, semi == std::string_view::npos ? std::string_view::npos : semi - p);
    if (contains(stmt, "|")) continue;
    auto w = words(stmt);
    if (w.size() == 2 && !w[1].starts_with("-")) {
      auto token = scan_token(s, p + kGetContent.size());
      if (auto path = token ? clean_path(token->text) : std::nullopt) return {read_from(*path, 1), false};
      continue;
    }
    bool raw = w.size() == 3 && w[1] == "-Raw";
    bool total = w.size() == 5 && w[1] == "-Path" && w[3] == "-TotalCount";
    if ((raw || total) && !w[2].starts_with("-")) return {std::nullopt, true};
  }
  return {};
}

std::optional<ShellReadCommand> awk_or_nl(std::string_view s) {
  std::string_view t = helpers::trim_unicode(s);
  if (t.starts_with("awk ")) {
    size_t open = t.find('\'');
    size_t close = open == std::string_view::npos ? open : t.find('\'', open + 1);
    if (close != std::string_view::npos && contains(t.substr(open + 1, close - open - 1), "NR")) {
      if (auto token = scan_token(t, close + 1)) {
        std::string_view candidate = strip_quote_pair(helpers::trim_start_unicode(token->text));
        if (!candidate.empty() && candidate.front() != '-') {
          if (auto path = clean_path(candidate)) return read_from(*path, 1);
        }
      }
    }
  }
  auto w = words(s);
  if (w.size() >= 2 && w.size() <= 4 && w[0] == "nl") {
    std::optional<std::string_view> path_word;
    if (w.size() == 2) path_word = w[1];
    else if (w.size() == 3 && w[1] == "-ba") path_word = w[2];
    else if (w.size() == 4 && w[1] == "-b" && w[2] == "a") path_word = w[3];
    if (path_word) {
      if (auto path = clean_path(*path_word)) return read_from(*path, 1);
    }
  }
  return std::nullopt;
}

std::optional<ShellReadCommand> compound_read(std::string_view s) {
  if (contains(s, ">")) return std::nullopt;
  static constexpr std::array<std::string_view, 7> kReaders = {"Get-Content", "cat", "awk", "nl", "sed", "head", "tail"};
  size_t best = std::string_view::npos, best_len = 0;
  for (auto r : kReaders) {
    size_t p = s.find(r);
    if (p != std::string_view::npos && p < best) {
      best = p;
      best_len = r.size();
    }
  }
  if (best == std::string_view::npos) return std::nullopt;
  size_t pos = best + best_len;
  while (auto token = scan_token(s, pos)) {
    pos = token->end;
    std::string_view t = token->text;
    bool all_digits = std::all_of(t.begin(), t.end(), is_digit);
    if (t.front() == '-' || all_digits) continue;
    if (t.find_first_of("$(){}=") != std::string_view::npos) return std::nullopt;
    auto path = clean_path(t);
    if (!path) return std::nullopt;
    return read_from(*path, 1);
  }
  return std::nullopt;
}

std::optional<std::pair<uint64_t, uint64_t>> sed_range(std::string_view range) {
  while (!range.empty() && (range.front() == '"' || range.front() == '\'')) range.remove_prefix(1);
  while (!range.empty() && (range.back() == '"' || range.back() == '\'')) range.remove_suffix(1);
  if (range.empty() || range.back() != 'p') return std::nullopt;
  range.remove_suffix(1);
  size_t comma = range.find(',');
  if (comma == std::string_view::npos) {
    auto n = whole_number(range);
    if (!n) return std::nullopt;
    return std::pair{*n, *n};
  }
  auto a = whole_number(range.substr(0, comma));
  auto b = whole_number(range.substr(comma + 1));
  if (!a || !b || *a > *b) return std::nullopt;
  return std::pair{*a, *b};
}

bool dash_digits(std::string_view w) {
  return w.size() >= 2 && w[0] == '-' && std::all_of(w.begin() + 1, w.end(), is_digit);
}

std::optional<ShellReadCommand> simple_read(std::string_view s) {
  auto w = words(s);
  auto is = [&](size_t i, std::initializer_list<std::string_view> names) {
    for (auto n : names) {
      if (w[i] == n) return true;
    }
    return false;
  };
  auto read = [&](size_t path_index, std::optional<uint64_t> first,
                  std::optional<uint64_t> last = {}) -> std::optional<ShellReadCommand> {
    auto path = clean_path(w[path_index]);
    if (!path) return std::nullopt;
    return read_from(*path, first, last);
  };
  const std::optional<uint64_t> none;
  if (w.size() == 2) {
    if (is(0, {"gc", "cat", "type", "Get-Content", "head"})) return read(1, 1);
    if (is(0, {"tail"})) return read(1, none);
  } else if (w.size() == 3) {
    if (is(0, {"cat"}) && w[1] == "-n") return read(2, none);
    if (is(0, {"gc", "Get-Content"}) && w[1] == "-Raw") return read(2, 1);
    if (is(0, {"head"}) && dash_digits(w[1])) return read(2, 1);
    if (is(0, {"tail"}) && dash_digits(w[1])) return read(2, none);
  } else if (w.size() == 4) {
    if (is(0, {"gc", "Get-Content"})) {
      if (is(1, {"-Head", "-First", "-TotalCount"})) return read(3, 1);
      if (is(2, {"-Head", "-First", "-TotalCount"})) return read(1, 1);
      if (w[1] == "-Tail") return read(3, none);
      if (w[2] == "-Tail") return read(1, none);
    }
    if (is(0, {"sed"}) && w[1] == "-n") {
      auto range = sed_range(w[2]);
      if (!range) return std::nullopt;
      return read(3, range->first, range->second);
    }
    if (is(0, {"head"}) && w[1] == "-n") return read(3, 1);
    if (is(0, {"tail"}) && w[1] == "-n") return read(3, none);
  }
  return std::nullopt;
}

std::optional<std::string> runner_of_word(std::string_view word) {
  std::string_view w = strip_quote_pair(word);
  size_t slash = w.find_last_of("\\/");
  if (slash != std::string_view::npos) w = w.substr(slash + 1);
  std::string lower(w);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (lower.ends_with(".exe")) lower.resize(lower.size() - 4);
  if (lower == "node" || lower == "nodejs") return "node";
  if (lower == "python" || lower == "python2" || lower == "python3" || lower == "py") return "python";
  if (lower == "php" || lower == "perl" || lower == "bun" || lower == "deno" || lower == "ruby") return lower;
  return std::nullopt;
}

std::optional<std::string> runner_of_first_word(std::string_view text) {
  auto w = words(text);
  if (w.empty()) return std::nullopt;
  return runner_of_word(w[0]);
}

// Lines of a text: cut after every "\n", a "\r" before it dropped, a last piece without
// "\n" kept only when not empty.
std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(start, end - start);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

void numbered_line(std::string& out, uint64_t number, std::string_view text) {
  std::string n = std::to_string(number);
  if (n.size() < 6) out.append(6 - n.size(), ' ');
  out += n;
  out += '\t';
  out.append(text);
}

// "12: text" (or "12:") after leading blanks: the number and the text.
std::optional<std::pair<uint64_t, std::string_view>> listing_line(std::string_view line) {
  line = helpers::trim_start_unicode(line);
  auto n = number_at(line, 0);
  if (!n || n->second >= line.size() || line[n->second] != ':') return std::nullopt;
  std::string_view rest = line.substr(n->second + 1);
  if (rest.empty()) return std::pair{n->first, rest};
  if (rest.front() != ' ') return std::nullopt;
  return std::pair{n->first, rest.substr(1)};
}

}  // namespace

std::optional<std::string> unwrap_shell_wrapper(std::string_view command) {
  std::string_view s = helpers::trim_unicode(command);
  if (s.empty()) return std::nullopt;
  std::string_view program, rest;
  if (s.front() == '"') {
    size_t close = s.find('"', 1);
    if (close == std::string_view::npos) return std::nullopt;
    program = s.substr(1, close - 1);
    rest = s.substr(close + 1);
  } else {
    size_t i = 0;
    while (i < s.size() && !space_len(s, i)) ++i;
    program = s.substr(0, i);
    rest = s.substr(i);
  }
  rest = helpers::trim_start_unicode(rest);
  size_t slash = program.find_last_of("\\/");
  std::string name(slash == std::string_view::npos ? program : program.substr(slash + 1));
  for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);

  std::vector<std::string_view> flags;
  if (name == "sh" || name == "bash" || name == "zsh") flags = {"-lc", "-c"};
  else if (name == "pwsh" || name == "pwsh.exe" || name == "powershell" || name == "powershell.exe") flags = {"-command", "-c"};
  else if (name == "cmd" || name == "cmd.exe") flags = {"/c"};
  for (auto flag : flags) {
    if (rest.size() <= flag.size()) continue;
    bool same = true;
    for (size_t i = 0; i < flag.size(); ++i) {
      char c = rest[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = same && c == flag[i];
    }
    if (!same || !space_len(rest, flag.size())) continue;
    std::string_view script = helpers::trim_unicode(rest.substr(flag.size()));
    return std::string(strip_quote_pair(script));
  }
  return std::nullopt;
}

std::optional<ShellReadCommand> classify_read_command(std::string_view command) {
  std::string_view trimmed = helpers::trim_unicode(command);
  if (trimmed.empty()) return std::nullopt;
  auto inner = unwrap_shell_wrapper(trimmed);
  std::string_view s = inner ? std::string_view(*inner) : trimmed;

  auto occ = occurrences(s, kGetContent);
  bool to_compound = false;
  for (auto step : {ps_range_loop, ps_select_object, ps_foreach, ps_plain_statement}) {
    StepResult r = step(s, occ);
    if (r.read) return r.read;
    if (r.to_compound) {
      to_compound = true;
      break;
    }
  }
  if (!to_compound) {
    if (auto r = awk_or_nl(s)) return r;
  }
  if (contains(s, "|") || contains(s, ">") || contains(s, "&&") || contains(s, ";")) return compound_read(s);
  return simple_read(s);
}

std::optional<std::string> detect_script_runner(std::string_view command) {
  std::string_view trimmed = helpers::trim_unicode(command);
  if (trimmed.empty()) return std::nullopt;
  auto inner = unwrap_shell_wrapper(trimmed);
  std::string_view s = inner ? std::string_view(*inner) : trimmed;
  size_t nl = s.find('\n');
  std::string_view first = s.substr(0, nl);
  if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
  if (auto r = runner_of_first_word(first)) return r;
  size_t last_nl = s.rfind('\n');
  std::string_view last = last_nl == std::string_view::npos ? s : s.substr(last_nl + 1);
  size_t bar = last.rfind('|');
  if (bar == std::string_view::npos) return std::nullopt;
  return runner_of_first_word(helpers::trim_unicode(last.substr(bar + 1)));
}

void annotate_codex_read_command(std::string_view command, Json& input) {
  if (!input.is_object()) return;
  auto read = classify_read_command(command);
  if (!read) return;
  input["file_path"] = read->path;
  input["mapped_kind"] = "read";
  if (read->first_line && read->last_line) {
    input["offset"] = *read->first_line;
    input["limit"] = *read->last_line - *read->first_line;
  }
}

void annotate_codex_script_runner(std::string_view command, Json& input) {
  if (!input.is_object()) return;
  if (auto runner = detect_script_runner(command)) input["mapped_runner"] = *runner;
}

std::string normalize_codex_read_output(std::string_view command, std::string output) {
  auto read = classify_read_command(command);
  if (!read) return output;
  std::string_view text = output;
  if (output.size() >= 10 && output.starts_with("Exit code:")) {
    size_t p = text.find("\nOutput:\n");
    if (p != std::string_view::npos) text = text.substr(p + 9);
    else if (text.ends_with("\nOutput:")) text = {};
  }
  auto lines = text_lines(text);
  std::string out;
  bool listing = true;
  std::vector<std::pair<uint64_t, std::string_view>> numbered;
  for (auto line : lines) {
    auto l = listing_line(line);
    if (!l) {
      listing = false;
      break;
    }
    numbered.push_back(*l);
  }
  if (listing) {
    for (size_t i = 0; i < numbered.size(); ++i) {
      if (i) out += '\n';
      numbered_line(out, numbered[i].first, numbered[i].second);
    }
    return out;
  }
  if (read->first_line) {
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i) out += '\n';
      numbered_line(out, *read->first_line + i, lines[i]);
    }
    return out;
  }
  return std::string(text);
}

void install_codex_shell_hooks() {
  session::set_codex_shell_hooks({annotate_codex_read_command, annotate_codex_script_runner,
                                  normalize_codex_read_output});
}

}  // namespace tw::codex
