// Every fixed-layout record shared by the service, the store, the plug-ins
// and the console.
#pragma once

#include "common/record_types.h"
#include "common/portal_records.h"
#include "common/target_records.h"
#include "common/client_records.h"
#include "common/application_records.h"
#include "common/snapshot_records.h"
#include "common/server_records.h"
