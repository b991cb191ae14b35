// The bootstrap configuration file: sections of name=value entries.
#pragma once

struct ConfigEntry {
  const char* name;
  const char* value;
  ConfigEntry* next;
};

struct ConfigVariable;
// Returns 0 when it stored a value, 2 when the text has a bad format.
using ConfigParser = int (*)(const char* text, const ConfigVariable* row, void* dest);

struct ConfigVariable {
  const char* section;
  const char* key;
  void* dest;                // where the parsed value is stored
  const char* default_text;  // nullptr: the key is required
  ConfigParser parser;
};

constexpr int kConfigBadFormat = 2;

int parse_int(const char* text, const ConfigVariable* row, void* dest);
int parse_string(const char* text, const ConfigVariable* row, void* dest);
int parse_level(const char* text, const ConfigVariable* row, void* dest);
int parse_log_type(const char* text, const ConfigVariable* row, void* dest);
int parse_facility(const char* text, const ConfigVariable* row, void* dest);
int parse_insert_form(const char* text, const ConfigVariable* row, void* dest);  // automatic, text, binary

// Loads the file (path, or the default search when path is null or empty) and applies the table.
// Returns 0, or -1 after writing its message; on failure nothing of the file is kept and no
// destination of the table has been written.
int config_load(const char* path, const ConfigVariable* table, int rows);
// First entry of the named section (case-insensitive), or nullptr.
ConfigEntry* config_section_entries(const char* section);
void config_free();

// The path of the last loaded file when others may read it, else nullptr.
const char* config_exposed_path();
