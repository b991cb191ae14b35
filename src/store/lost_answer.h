// What a statement whose answer never arrived left in its table, judged from the table's row count
// before it and after it: the hourly tables are written by their collector's data process alone,
// so the difference is the statement's own rows, stored in the order of its row list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

enum class LostAnswer {
  kStored,     // every row is in the table: nothing is sent again
  kNotStored,  // none is: the statement is sent again
  kPartly,     // its first rows are: the others are sent
  kMismatch,   // the count fits no part of the statement: it is sent again, perhaps doubling rows
};

// `stored` receives how many of the statement's rows the table holds (0 unless kStored or kPartly).
LostAnswer judge_lost_answer(uint64_t before, uint64_t now, uint32_t rows, uint32_t* stored);

// The multi-row statement "INSERT INTO <table> [(<columns>)] VALUES (...),(...)" without its first
// `skip` rows, written into `out`; false when the text holds no more than `skip` rows.
bool insert_without_first_rows(const char* text, size_t length, uint32_t skip, std::string* out);
