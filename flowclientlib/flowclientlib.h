// Everything a flow-driven plug-in takes from the flow client library.
#ifndef FLOWCLIENTLIB_H
#define FLOWCLIENTLIB_H

#include "flow_client.h"
#include "flow_client_loop.h"
#include "flow_store.h"

#endif  // FLOWCLIENTLIB_H
