// Until rule filtering and application classification are built, flows pass unfiltered and
// unclassified. This file goes away when filter.cpp and app_classify.cpp exist.
#include "collect/app_classify.h"
#include "collect/filter.h"
#include "collect/worker_collector.h"

int filter_apply(WorkerCollector*) { return 0; }
void app_classify(WorkerCollector* c) { c->flow.app = 0; }
