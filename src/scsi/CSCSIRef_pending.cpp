// Commands whose command sets this unit does not serve yet: persistent
// reservations, the vendor commands between partners and for snapshots,
// EXTENDED COPY, RECEIVE COPY RESULTS and UNMAP. Each is refused as an
// invalid operation code, and no reservation state exists to conflict with.
#include "scsi/CSCSIRef.h"

UCHAR CSCSIRef::ProcessSnapshotCmd(SRB srb) { return InvalidScsiCmd(srb); }

UCHAR CSCSIRef::VendorGetState(SRB srb) { return InvalidScsiCmd(srb); }
UCHAR CSCSIRef::SyncSession(SRB srb) { return InvalidScsiCmd(srb); }
UCHAR CSCSIRef::SyncDeviceParam(SRB srb) { return InvalidScsiCmd(srb); }
UCHAR CSCSIRef::SyncPRKey(SRB srb) { return InvalidScsiCmd(srb); }
UCHAR CSCSIRef::SyncPRKeyRequest(SRB srb) { return InvalidScsiCmd(srb); }
UCHAR CSCSIRef::ManuallyVerify16(SRB srb) { return InvalidScsiCmd(srb); }

UCHAR CSCSIRef::PersistentIN(SRB srb) { return InvalidScsiCmd(srb); }
UCHAR CSCSIRef::PersistentOUT(SRB srb) { return InvalidScsiCmd(srb); }
UCHAR CSCSIRef::PR_Register(SRB srb) { return InvalidScsiCmd(srb); }
UCHAR CSCSIRef::PR_Reserve(SRB srb) { return InvalidScsiCmd(srb); }
UCHAR CSCSIRef::PR_Release(SRB srb) { return InvalidScsiCmd(srb); }
UCHAR CSCSIRef::PR_Clear(SRB srb) { return InvalidScsiCmd(srb); }
UCHAR CSCSIRef::PR_Preempt(SRB srb) { return InvalidScsiCmd(srb); }

int CSCSIRef::SPC_PR_CHECK(SRB srb)
{
    return 0;
}

UCHAR CSCSIRef::ExtendedCopy(SRB srb) { return InvalidScsiCmd(srb); }
UCHAR CSCSIRef::ReceiveCopy(SRB srb) { return InvalidScsiCmd(srb); }
UCHAR CSCSIRef::UnMap(SRB srb) { return InvalidScsiCmd(srb); }

ULONG CSCSIRef::WvlSavePrKeys()
{
    return static_cast<ULONG>(-1);
}

ULONG CSCSIRef::WvlLoadPrKeys()
{
    return static_cast<ULONG>(-1);
}
