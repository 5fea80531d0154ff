// The libiscsi conformance suites every disk target answers alike: the
// block commands; the residual, DataSN, CmdSN and task-management suites;
// persistent reservations; the copy, sanitize and inquiry suites. One
// iscsi-test-cu run takes them all.
#pragma once

namespace test_support {

inline constexpr const char* kDiskConformanceSuites =
    "iSCSI,ALL.Read6,ALL.Read10,ALL.Read16,ALL.Write10,ALL.Write16,ALL.WriteVerify10,ALL.Verify10,"
    "ALL.Verify16,ALL.Prefetch10,ALL.CompareAndWrite,ALL.WriteSame10,ALL.WriteSame16,ALL.Unmap,"
    "ALL.GetLBAStatus,ALL.PrinReadKeys,ALL.ProutRegister,ALL.ProutReserve,ALL.ProutPreempt,"
    "ALL.ExtendedCopy,ALL.ReceiveCopyResults,ALL.Sanitize,ALL.Inquiry,ALL.ModeSense6,ALL.ReadCapacity16";

}  // namespace test_support
