// The table classes of the shared database that this service never opens:
// each is a TOrbAdsTable with its class name and no definitions of its own.
//
// Not on a live path: the data module makes one object of each (uDM.cc), as
// the system's data module does, but nothing opens or reads them. Add fields
// and indexes only when a job of this program starts using one.
#pragma once

#include <string>

#include "db/zADS.h"

namespace velm {

#define VELM_DECLARE_TABLE_CLASS(NAME)                                \
  class NAME##_Table : public TOrbAdsTable {                          \
   public:                                                            \
    std::string ClassName() const override { return #NAME "_Table"; } \
  };

VELM_DECLARE_TABLE_CLASS(Address)
VELM_DECLARE_TABLE_CLASS(Alerts)
VELM_DECLARE_TABLE_CLASS(Audits)
VELM_DECLARE_TABLE_CLASS(Authors)
VELM_DECLARE_TABLE_CLASS(Batch)
VELM_DECLARE_TABLE_CLASS(BatchPrt)
VELM_DECLARE_TABLE_CLASS(BatchQue)
VELM_DECLARE_TABLE_CLASS(BCHMPI)
VELM_DECLARE_TABLE_CLASS(Calcs)
VELM_DECLARE_TABLE_CLASS(VMFiles)
VELM_DECLARE_TABLE_CLASS(CrossRef)
VELM_DECLARE_TABLE_CLASS(Device)
VELM_DECLARE_TABLE_CLASS(DistLog)
VELM_DECLARE_TABLE_CLASS(Distribute)
VELM_DECLARE_TABLE_CLASS(Doctors)
VELM_DECLARE_TABLE_CLASS(Events)
VELM_DECLARE_TABLE_CLASS(FaxDtl)
VELM_DECLARE_TABLE_CLASS(FaxQ)
VELM_DECLARE_TABLE_CLASS(Fields)
VELM_DECLARE_TABLE_CLASS(Forms)
VELM_DECLARE_TABLE_CLASS(GenDict)
VELM_DECLARE_TABLE_CLASS(MiscData)
VELM_DECLARE_TABLE_CLASS(MPI)
VELM_DECLARE_TABLE_CLASS(NetMon)
VELM_DECLARE_TABLE_CLASS(Orders)
VELM_DECLARE_TABLE_CLASS(ORStats)
VELM_DECLARE_TABLE_CLASS(QAProfiles)
VELM_DECLARE_TABLE_CLASS(QASamples)
VELM_DECLARE_TABLE_CLASS(RepComp)
VELM_DECLARE_TABLE_CLASS(RepIndex)
VELM_DECLARE_TABLE_CLASS(Reports)
VELM_DECLARE_TABLE_CLASS(ReptCat)
VELM_DECLARE_TABLE_CLASS(Servers)
VELM_DECLARE_TABLE_CLASS(Sites)
VELM_DECLARE_TABLE_CLASS(Speed)
VELM_DECLARE_TABLE_CLASS(Stats)
VELM_DECLARE_TABLE_CLASS(StatsSum)
VELM_DECLARE_TABLE_CLASS(Sys)
VELM_DECLARE_TABLE_CLASS(Template)
VELM_DECLARE_TABLE_CLASS(UserGrp)
VELM_DECLARE_TABLE_CLASS(UserLog)
VELM_DECLARE_TABLE_CLASS(Users)
VELM_DECLARE_TABLE_CLASS(Voice)
VELM_DECLARE_TABLE_CLASS(VoiceImport)
VELM_DECLARE_TABLE_CLASS(VRAuthors)
VELM_DECLARE_TABLE_CLASS(VRVendor)
VELM_DECLARE_TABLE_CLASS(WorkFlow)
VELM_DECLARE_TABLE_CLASS(WorkPool)
VELM_DECLARE_TABLE_CLASS(RSDEFormats)
VELM_DECLARE_TABLE_CLASS(Schedule)
VELM_DECLARE_TABLE_CLASS(CurrentUsers)
VELM_DECLARE_TABLE_CLASS(Rates)
VELM_DECLARE_TABLE_CLASS(Commitment)
VELM_DECLARE_TABLE_CLASS(DocumentHistory)

#undef VELM_DECLARE_TABLE_CLASS

}  // namespace velm
