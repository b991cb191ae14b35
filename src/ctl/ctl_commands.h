// The commands of velmctl; each returns the exit status.
#pragma once

#include "web/serve.h"  // cmd_serve

int cmd_top(int argc, char** argv);
int cmd_traffic(int argc, char** argv);
int cmd_flows(int argc, char** argv);
int cmd_collector(int argc, char** argv);
int cmd_device(int argc, char** argv);
int cmd_filter(int argc, char** argv);
int cmd_forward(int argc, char** argv);
int cmd_detector(int argc, char** argv);
int cmd_anomalies(int argc, char** argv);
int cmd_incidents(int argc, char** argv);
int cmd_schema(int argc, char** argv);
int cmd_status(int argc, char** argv);
