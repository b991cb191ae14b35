// The worker process: one per UDP port; receives, decodes and queues the flows of its collectors.
#pragma once

// Runs in the forked child with its port; never returns.
[[noreturn]] void worker_main(int port);
// Ends the worker once: releases collectors, ring, socket and session, then exits with `status`.
void worker_exit(int status);
