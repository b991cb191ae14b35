// Automatic collector creation: the master watches a raw UDP socket for NetFlow from devices
// marked in x_device and adds an x_coll row for a port no collector of the unit uses yet.
#pragma once

void autocoll_refresh();  // last step of every supervision cycle
void autocoll_poll();     // once per master loop pass; paces the loop
void autocoll_disable();  // closes the raw socket, forgets devices and ports
