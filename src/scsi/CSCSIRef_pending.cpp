// Commands whose command sets this unit does not serve yet: the vendor
// commands between partners and for snapshots. Each is refused as an
// invalid operation code.
#include "scsi/CSCSIRef.h"

UCHAR CSCSIRef::ProcessSnapshotCmd(SRB srb) { return InvalidScsiCmd(srb); }

UCHAR CSCSIRef::VendorGetState(SRB srb) { return InvalidScsiCmd(srb); }
UCHAR CSCSIRef::SyncSession(SRB srb) { return InvalidScsiCmd(srb); }
UCHAR CSCSIRef::SyncDeviceParam(SRB srb) { return InvalidScsiCmd(srb); }
UCHAR CSCSIRef::SyncPRKey(SRB srb) { return InvalidScsiCmd(srb); }
UCHAR CSCSIRef::SyncPRKeyRequest(SRB srb) { return InvalidScsiCmd(srb); }
UCHAR CSCSIRef::ManuallyVerify16(SRB srb) { return InvalidScsiCmd(srb); }
