// The data process: one per database id; takes its flow records out of the shared ring, cuts them
// into minute rows and stores them in the hourly flow tables of their collectors.
#pragma once

// Entry of the forked child with its database id; never returns.
[[noreturn]] void data_process_main(int id_db);

// The only way out of the data process. A stop by signal (status 0) first stores what is still
// waiting: the process's own records left in the ring and every batch, then publishes the
// utilization and the counters once more. A second call returns at once; with status 1 it makes
// a stop in progress give up storing.
void data_process_exit(int status);
