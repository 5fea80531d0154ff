// A PERSISTENT RESERVE OUT command as the change a failover pair passes
// between its nodes, and the host's answer from a change's outcome.
#pragma once

#include "common/pr_change.h"
#include "scsi/scsi_srb.h"

// The change the host's command asks for (its CDB, its 24 parameter bytes,
// its initiator's name), as a request.
_SCSI_PR_CHANGE MakePrChange(const SCSI_PASS_THROUGH_DIRECT_WITH_BUFFER* srb);
// The outcome a handler left in srb (status, and sense with CHECK CONDITION).
PrAnswer AnswerOf(const SCSI_PASS_THROUGH_DIRECT_WITH_BUFFER& srb);
// Ends the host's command with the outcome: the handler's answer.
UCHAR AnswerPrChange(PSCSI_PASS_THROUGH_DIRECT_WITH_BUFFER srb, const PrAnswer& answer);
