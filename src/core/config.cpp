/*
 * Reads the configuration file into sections of entries and fills the caller's settings from a
 * table of rows, each naming a section, a key, a default and a parser. A load opens the file,
 * parses it into a local list, tries every row against scratch space, and only then keeps the list
 * and writes the destinations. The kept list is shared state: string settings and the entry lists
 * handed out point into it, so they live until the next load or config_free. Section names, keys
 * and keywords are compared without regard to case.
 */
#include "core/config.h"

#include <strings.h>
#include <sys/stat.h>
#include <syslog.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>

#include "core/log.h"
#include "core/settings.h"

namespace {

// The entries hold bare pointers into texts, so a section must not be copied once it has entries:
// the copy would point at the original's strings.
struct Section {
  std::string name;
  std::deque<std::string> texts;  // deque: element addresses stay put as it grows
  std::deque<ConfigEntry> entries;
};

// Loaded sections in file order; string settings point into them for the life of the process.
std::deque<Section> g_sections;

bool is_space(char c) {
  // The signed compare makes bytes 0x80 to 0xff negative, so they count as white space together
  // with the control characters and the blank. A value that ends in such a byte loses it when
  // trimmed.
  return static_cast<signed char>(c) <= 32;
}

std::string trim(const std::string& s) {
  size_t begin = 0;
  size_t end = s.size();
  while (begin < end && is_space(s[begin])) ++begin;
  while (end > begin && is_space(s[end - 1])) --end;
  return s.substr(begin, end - begin);
}

Section* find_section(std::deque<Section>& sections, const char* name) {
  for (Section& s : sections) {
    if (strcasecmp(s.name.c_str(), name) == 0) return &s;
  }
  return nullptr;
}

const ConfigEntry* find_entry(const Section& s, const char* key) {
  for (const ConfigEntry& e : s.entries) {
    if (strcasecmp(e.name, key) == 0) return &e;
  }
  return nullptr;
}

bool add_entry(Section& s, const std::string& name, const std::string& value) {
  // An empty name or a repeated key is refused; the caller turns that into a parse error.
  if (name.empty() || find_entry(s, name.c_str()) != nullptr) return false;
  // The pointer is taken from the stored string, not from the argument: a short string keeps its
  // characters inside the object, so only an element that never moves can be pointed to.
  const char* n = s.texts.emplace_back(name).c_str();
  const char* v = s.texts.emplace_back(value).c_str();
  ConfigEntry* prev = s.entries.empty() ? nullptr : &s.entries.back();
  ConfigEntry& e = s.entries.emplace_back(ConfigEntry{n, v, nullptr});
  // The entries are also chained in file order, which lets a caller walk a section through next
  // without seeing the deque.
  if (prev != nullptr) prev->next = &e;
  return true;
}

struct FileCloser {
  void operator()(FILE* f) const { fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// The file of the last load and whether others may read it.
std::string g_loaded_path;
bool g_loaded_readable_by_others = false;

// A given path is the only one tried. Without one, velmd.conf in the working directory comes
// first, and any failure to open it leads on to the system-wide file. g_loaded_path is set before
// each attempt, so after a failure it names the last file tried.
FilePtr open_config(const char* path) {
  if (path != nullptr && path[0] != '\0') {
    log_write(7, "loading config file %s", path);
    g_loaded_path = path;
    FilePtr f(fopen(path, "r"));
    if (!f) log_stderr("while opening config file '%s'", path);
    return f;
  }
  g_loaded_path = "velmd.conf";
  FilePtr f(fopen("velmd.conf", "r"));
  if (f) return f;
  const char* fallback = "/etc/netflow/velmd.conf";
  g_loaded_path = fallback;
  f.reset(fopen(fallback, "r"));
  if (!f) log_stderr("while opening config file '%s'", fallback);
  return f;
}

// Parses the whole file into `out`; returns false after writing the message of the first fault.
bool parse_file(FILE* file, std::deque<Section>& out) {
  char* raw = nullptr;
  size_t cap = 0;
  int line_no = 0;
  bool ok = true;
  Section* current = nullptr;
  // A marker for "inside a section without a name". Only its address is used, to tell that state
  // from a null current, which means no header has come yet and makes an entry an error.
  Section unnamed;
  for (;;) {
    ssize_t got = getline(&raw, &cap, file);
    if (got < 0) break;
    ++line_no;
    size_t len = static_cast<size_t>(got);
    if (len > 0 && raw[len - 1] == '\n') --len;
    // Counted without the newline but before comments and blanks are removed, so a long comment
    // can also refuse the file.
    if (len > 1021) {
      log_stderr("while parsing config file, line %d: too long line", line_no);
      ok = false;
      break;
    }
    std::string line(raw, strnlen(raw, len));  // a NUL byte ends the line, as for any C reader
    // There is no quoting, so no value can hold '#' or ';': "pidfile=/run/a#b" gives "/run/a".
    size_t comment = line.find_first_of("#;");
    if (comment != std::string::npos) line.resize(comment);
    line = trim(line);
    if (line.empty()) continue;

    if (line[0] == '[') {
      size_t close = line.find(']');
      if (close == std::string::npos) {
        log_stderr("while parsing config file, line %d: missing closing bracket", line_no);
        ok = false;
        break;
      }
      // Anything after the closing bracket is ignored: "[ MAIN ] trailing words" opens section
      // MAIN.
      std::string name = trim(line.substr(1, close - 1));
      if (name.empty()) {
        // No section is added and the entries up to the next header belong to none; the rest of
        // the file still loads.
        log_write(4, "config file, line %d: section without a name, its entries are ignored", line_no);
        current = &unnamed;
        continue;
      }
      // A section cannot be continued further down; a second header of the same name, in any case,
      // refuses the file.
      if (find_section(out, name.c_str()) != nullptr) {
        log_stderr("while parsing config file, line %d: problem with reading section [%s]", line_no,
                   name.c_str());
        ok = false;
        break;
      }
      log_write(7, "adding into list section [%s]", name.c_str());
      current = &out.emplace_back();
      current->name = name;
      continue;
    }
    if (current == nullptr) {
      log_stderr("while parsing config file, line %d: data '%s' occurs with no section", line_no,
                 line.c_str());
      ok = false;
      break;
    }
    if (current == &unnamed) continue;
    std::string name;
    std::string value;
    // The first '=' splits the line, so "x = 1 = 2" is key x with value "1 = 2". A line without
    // one is a key with an empty value.
    size_t eq = line.find('=');
    if (eq == std::string::npos) {
      name = line;
    } else {
      name = trim(line.substr(0, eq));
      value = trim(line.substr(eq + 1));
    }
    log_write(7, "adding into list section %s name %s value %s", current->name.c_str(), name.c_str(),
              value.c_str());
    if (!add_entry(*current, name, value)) {
      log_stderr("while parsing config file, line %d: problem with reading variable '%s'", line_no,
                 name.c_str());
      ok = false;
      break;
    }
  }
  // getline allocates and grows this buffer. The faults above leave the loop with break rather
  // than return so that they reach this line.
  free(raw);
  return ok;
}

// Looks up every row's text and runs its parser; with dry_run the value goes to scratch space.
bool apply_table(std::deque<Section>& sections, const ConfigVariable* table, int rows, bool dry_run) {
  for (int i = 0; i < rows; ++i) {
    const ConfigVariable& row = table[i];
    const char* text = row.default_text;
    if (Section* s = find_section(sections, row.section)) {
      // A key that is present replaces the default even when its value is empty: "port=" hands ""
      // to the parser and is refused there, instead of falling back to the default.
      if (const ConfigEntry* e = find_entry(*s, row.key)) text = e->value;
    }
    if (text == nullptr) {
      log_write(3, "config: variable '%s' in section [%s] is required", row.key, row.section);
      return false;
    }
    // Takes the place of the destination in a dry run. It is ample for the int or pointer that the
    // parsers here store; a parser for a type above 64 bytes would need it enlarged.
    alignas(16) unsigned char scratch[64] = {};
    if (row.parser(text, &row, dry_run ? scratch : row.dest) == kConfigBadFormat) {
      log_write(3, "config: variable '%s' in section [%s] has bad format", row.key, row.section);
      return false;
    }
  }
  return true;
}

struct Keyword {
  const char* name;
  int value;
};

// The whole text must match a word, so a level given as "4" is a bad format; dest is written only
// on a match.
int parse_keyword(const char* text, const Keyword* words, int count, void* dest) {
  for (int i = 0; i < count; ++i) {
    if (strcasecmp(text, words[i].name) == 0) {
      *static_cast<int*>(dest) = words[i].value;
      return 0;
    }
  }
  return kConfigBadFormat;
}

}  // namespace

int parse_int(const char* text, const ConfigVariable*, void* dest) {
  if (text == nullptr || text[0] == '\0') return kConfigBadFormat;
  char* end = nullptr;
  errno = 0;
  long v = strtol(text, &end, 10);
  // The number must take up the whole text: "3306x" is refused.
  if (end == text || *end != '\0') return kConfigBadFormat;
  // Values beyond the int range are clamped, not refused: 3000000000 is stored as 2147483647.
  if (v > INT_MAX) v = INT_MAX;
  if (v < INT_MIN) v = INT_MIN;
  *static_cast<int*>(dest) = static_cast<int>(v);
  return 0;
}

// Stores the pointer, not a copy. It refers to the loaded file's text or to the row's default, and
// accepts any text, the empty one included.
int parse_string(const char* text, const ConfigVariable*, void* dest) {
  *static_cast<const char**>(dest) = text;
  return 0;
}

int parse_level(const char* text, const ConfigVariable*, void* dest) {
  static const Keyword kWords[] = {{"LOG_EMERG", 0},   {"LOG_ALERT", 1},  {"LOG_CRIT", 2}, {"LOG_ERR", 3},
                                   {"LOG_WARNING", 4}, {"LOG_NOTICE", 5}, {"LOG_INFO", 6}, {"LOG_DEBUG", 7}};
  return parse_keyword(text, kWords, 8, dest);
}

int parse_log_type(const char* text, const ConfigVariable*, void* dest) {
  static const Keyword kWords[] = {{"NONE", LOG_TARGET_NONE},       {"QUICK", LOG_TARGET_QUICK},
                                   {"STDERR", LOG_TARGET_STDERR},   {"SYSLOG", LOG_TARGET_SYSLOG},
                                   {"CONSOLE", LOG_TARGET_CONSOLE}, {"SYSCON", LOG_TARGET_SYSCON}};
  return parse_keyword(text, kWords, 6, dest);
}

int parse_insert_form(const char* text, const ConfigVariable*, void* dest) {
  static const Keyword kWords[] = {
      {"automatic", kInsertFormAutomatic}, {"text", kInsertFormText}, {"binary", kInsertFormBinary}};
  return parse_keyword(text, kWords, 3, dest);
}

int parse_facility(const char* text, const ConfigVariable*, void* dest) {
  static const Keyword kWords[] = {{"LOG_DAEMON", LOG_DAEMON}, {"LOG_LOCAL0", LOG_LOCAL0},
                                   {"LOG_LOCAL1", LOG_LOCAL1}, {"LOG_LOCAL2", LOG_LOCAL2},
                                   {"LOG_LOCAL3", LOG_LOCAL3}, {"LOG_LOCAL4", LOG_LOCAL4},
                                   {"LOG_LOCAL5", LOG_LOCAL5}, {"LOG_LOCAL6", LOG_LOCAL6},
                                   {"LOG_LOCAL7", LOG_LOCAL7}, {"LOG_USER", LOG_USER}};
  return parse_keyword(text, kWords, 10, dest);
}

int config_load(const char* path, const ConfigVariable* table, int rows) {
  // The previous file is dropped before the new one is opened, so string settings from an earlier
  // load are no longer valid even when this load fails.
  g_sections.clear();
  FilePtr file = open_config(path);
  if (!file) return -1;
  struct stat st {};
  // Asks the open file rather than its path, so the answer is about the file that is being read.
  g_loaded_readable_by_others = fstat(fileno(file.get()), &st) == 0 && (st.st_mode & S_IROTH) != 0;
  std::deque<Section> sections;
  if (!parse_file(file.get(), sections)) return -1;
  file.reset();
  // Check every row before writing any destination, so a bad file never leaves partial settings.
  if (!apply_table(sections, table, rows, true)) return -1;
  g_sections = std::move(sections);
  // Runs on the kept list, so the pointers that parse_string stores refer to text that outlives
  // this call. The result needs no check, as the same rows have just passed on the same text.
  apply_table(g_sections, table, rows, false);
  return 0;
}

// A section that is absent and one without entries both give nullptr. The list belongs to the
// loaded configuration and must not be freed by the caller.
ConfigEntry* config_section_entries(const char* section) {
  Section* s = find_section(g_sections, section);
  if (s == nullptr || s->entries.empty()) return nullptr;
  return &s->entries.front();
}

const char* config_exposed_path() {
  return g_loaded_readable_by_others ? g_loaded_path.c_str() : nullptr;
}

void config_free() {
  g_sections.clear();
}
