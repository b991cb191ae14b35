// The network anomalies process: one per unit, it correlates the detectors' findings once a minute
// and keeps the anomaly tables bounded.
#pragma once

// Child entry for the unit `id`; never returns.
[[noreturn]] void network_anomalies_main(int id);
