// velmctl serve, the web view: runs until it is stopped and returns the exit status.
#pragma once

int cmd_serve(int argc, char** argv);
