// Automatic collector creation: the master watches a raw UDP socket for NetFlow from devices
// marked in x_device and adds an x_coll row for a port no collector of the unit uses yet.
#pragma once

#include <cstdint>

void autocoll_refresh();        // last step of every supervision cycle
void autocoll_poll();           // once per master loop pass; paces the loop
void autocoll_disable();        // closes the raw socket, forgets devices and ports
uint64_t autocoll_refused();    // new ports refused by the bounds since start
uint64_t autocoll_inspected();  // datagrams read from the raw socket since start
