/*
 * Picks the retrieve engine by the download type in the job's description; a missing description,
 * an unknown type and exhausted memory come back alike as null, so the caller has one failure to
 * test.
 */
#include "extension/commands/RetrieveFactory.h"

#include <new>

#include "common/Log.h"
#include "extension/commands/CEWSRetrieve.h"
#include "extension/commands/CUNCRetrieve.h"
#include "extension/commands/CWSSRetrieve.h"

namespace quodeck::extension {

std::unique_ptr<CRetrieve> CreateEngRetrieve(CQDGeneralSettings* settings, const RetrieveJob& job) {
  if (!job.entry.download) {
    LogPrint("CreateEngRetrieve got a NULL DownloadInfo");
    return nullptr;
  }
  try {
    switch (job.entry.download->downloadType) {
      case kDownloadExchange:
        return std::make_unique<CEWSRetrieve>(settings, job);
      case kDownloadShare:
        return std::make_unique<CUNCRetrieve>(settings, job);
      case kDownloadWeb:
        return std::make_unique<CWSSRetrieve>(settings, job);
      default:
        LogPrint("CreateEngRetrieve can not found Retriving Engine %d", job.entry.download->downloadType);
        return nullptr;
    }
  } catch (const std::bad_alloc&) {
    // Only bad_alloc becomes null; another exception from an engine's constructor passes to the
    // caller.
    return nullptr;
  }
}

}  // namespace quodeck::extension
