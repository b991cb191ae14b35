// The commands of velmctl; each returns the exit status.
#pragma once

int cmd_top(int argc, char** argv);
int cmd_traffic(int argc, char** argv);
int cmd_collector(int argc, char** argv);
