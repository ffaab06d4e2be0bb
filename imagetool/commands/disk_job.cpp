// One disk written from an image; see disk_job.h.
#include "imagetool/commands/disk_job.h"

#include <chrono>
#include <cstdio>

#include "imagetool/engine/plans.h"
#include "imagetool/engine/progress.h"
#include "imagetool/engine/sha256.h"
#include "imagetool/engine/verify_compact.h"
#include "ondisk/le.h"
#include "restore/flat_write.h"
#include "workstation/clock.h"
#include "workstation/file_io.h"
#include "workstation/files.h"
#include "workstation/stop.h"

namespace {

std::string HumanBytes(uint64_t qw) { return SizeText(static_cast<double>(qw), "bytes"); }

std::string Refused(const RestoreRefusal& refusal) {
    const std::string strDetail = ProductText(refusal.szDetail);
    return "plxce refuses it: " + ProductText(refusal.pszMessage) + (strDetail.empty() ? "" : " (" + strDetail + ")");
}

// The image repacked for dwSpc sectors per cluster, made once for every
// disk that needs it.
const RepackedImage* RepackedFor(WriteImage& image, uint32_t dwSpc, std::string* pstrError) {
    // The lookup creates an empty entry, which a failed Build erases again, so the next disk tries
    // afresh. The image is held by pointer: the address returned, which jobs keep, stays good when
    // other cluster sizes are added.
    auto& pImage = image.repacked[dwSpc];
    if (!pImage) {
        auto pNew = std::make_unique<RepackedImage>();
        if (!pNew->Build(image.image, dwSpc, pstrError)) {
            image.repacked.erase(dwSpc);
            return nullptr;
        }
        pImage = std::move(pNew);
    }
    return pImage.get();
}

// Where the restore's layout of the image would leave part of the disk
// unused for the image's small clusters, the image repacked for the disk's
// size, planned as the restore plans it.
void PlanRepack(WriteImage& image, DiskJob& job, const RestoreTarget& target) {
    // Zero means the restore's own layout is kept, and the job goes on with the plan it has.
    const uint32_t dwSpc = RepackClusterSize(job.plan, target);
    if (dwSpc == 0) return;
    std::string strError;
    const RepackedImage* pRepacked = RepackedFor(image, dwSpc, &strError);
    const std::string strWhat = "repacked to " + std::to_string(dwSpc) + "-sector clusters for this disk, ";
    if (pRepacked == nullptr) {
        job.strRefusal = strWhat + "the image cannot be laid out: " + strError + " (--as-unit writes it as plxce does)";
        return;
    }
    OpenedImage repacked;
    // The repacked image takes file data from the original's store. Both reading and repacked end
    // with this function, so the job keeps only pRepacked and later users open their own.
    const RepackedImage::Reading reading{pRepacked, image.image.reader.Store()};
    RestoreRefusal refusal;
    if (!pRepacked->Open(&repacked, image.image.reader.Path(), &reading, &strError)) {
        job.strRefusal = strWhat + strError;
        return;
    }
    // This overwrites the plan made for the original image. PlanJob has saved that image's cluster
    // size in dwImageSpc before the call.
    if (PlanRestore(repacked.reader.Store(), repacked.reader.Length(), target, PlanHooks{}, &job.plan, &refusal) !=
        PLAN_COMPACT) {
        job.strRefusal = strWhat + Refused(refusal) + " (--as-unit writes it as plxce does)";
        return;
    }
    // Set last, so a non-null pRepacked means that job.plan describes the repacked image. Verify,
    // the stream cursor and the layout texts choose by it.
    job.pRepacked = pRepacked;
}

// The plans of plxce for the image onto the disk, as plxce sees the disk.
void PlanJob(WriteImage& image, DiskJob& job) {
    const DiskGeometry& g = job.geometry;
    const RestoreTarget target{g.dwSectorsPerTrack, g.dwHeads, g.dwCylinders, g.dwBytesPerSector};
    // A headerless disk file goes to the flat write, as verify takes it.
    PlanResult result = PLAN_FLAT;
    RestoreRefusal refusal;
    const ImageReader& reader = image.image.reader;
    // The kind of a headerless image is what the probe in OpenWriteImage found, so that function
    // must have run first. Only an image with a header, or a compact one, is offered to the
    // restore's planner.
    if (image.image.fHeader || image.image.kind == KIND_COMPACT) {
        result = PlanRestore(reader.Store(), reader.Length(), target, PlanHooks{}, &job.plan, &refusal);
    }
    if (result == PLAN_REFUSED) {
        job.strRefusal = Refused(refusal);
        return;
    }
    if (result == PLAN_FLAT) {
        job.fFlat = true;
        FlatRefusal flatRefusal;
        if (!PlanFlatWrite(reader.Store(), reader.Length(), FlatTarget{g.dwBytesPerSector, g.dwTotalSectors},
                           FlatPlanHooks{}, &job.flat, &flatRefusal)) {
            job.strRefusal = "plxce -writeflat refuses it: " + ProductText(flatRefusal.pszMessage);
        }
        return;
    }
    // Must come before PlanRepack, which can replace the plan this value is read from.
    job.dwImageSpc = job.plan.imagePbr[BPB_SecPerClus];
    if (!image.fAsUnit) PlanRepack(image, job, target);
}

// What the phases report for one disk: their failure texts, and progress.
struct JobReports {
    DiskJob* pJob;
    Progress* pProgress;
    uint64_t qwLastSectors = 0;

    static void Text(void* pContext, RestoreChannel channel, LPCWSTR pszText) {
        // Informational texts are dropped. The others are joined with "; ", since WriteDisk puts
        // them into a one-line failure.
        if (channel == RESTORE_INFO) return;
        std::string& str = static_cast<JobReports*>(pContext)->pJob->strProduct;
        str += (str.empty() ? "" : "; ") + ProductText(pszText);
    }
    // The restore reports a running total, while Progress::Add takes steps: totals of 100 and then
    // 250 sectors add 100 and then 150 sectors' worth of bytes. The count starts at 0, so each
    // write needs a JobReports of its own.
    static void Copied(void* pContext, uint64_t qwDone, uint64_t) {
        auto* p = static_cast<JobReports*>(pContext);
        p->pProgress->Add((qwDone - p->qwLastSectors) * SECTOR_BYTES);
        p->qwLastSectors = qwDone;
    }
};

// After the flush: the disk read back (past the cache) and compared with
// what the restore or the flat write of the image writes onto it.
void VerifyJob(const OpenedImage& original, DiskJob& job, ProgressBoard& board, size_t nLine) {
    job.disk.DropCache();
    std::string strError;
    ImageReader disk;
    OpenedImage image, source;
    // The reader gets a duplicate handle, so that job.disk keeps its own. The image is reopened
    // too, giving this verify a reader apart from the original's.
    const ws::FileHandle fd = ws::DuplicateFile(job.disk.Handle());
    if (fd == ws::NO_FILE || !disk.OpenDescriptor(fd, job.strPath, &strError) ||
        !ReopenImage(original, &source, &strError)) {
        job.strFailure = "cannot be read back: " + strError;
        return;
    }
    Progress progress(&board, nLine, "verifying");
    if (job.fFlat) {
        job.fVerified = VerifyFlatImage(source, disk, &progress, &strError);
        if (!job.fVerified) job.strFailure = "verify: " + strError;
        return;
    }
    // Refers to source's store, so source and reading must both outlive the comparison. With no
    // repacked image it is built but not used.
    const RepackedImage::Reading reading{job.pRepacked, source.reader.Store()};
    if (job.pRepacked) {
        if (!job.pRepacked->Open(&image, original.reader.Path(), &reading, &strError)) {
            job.strFailure = "verify: " + strError;
            return;
        }
    }
    CompactVerification result;
    // A false return means the comparison could not be carried out; a difference found is a true
    // return with fEqual false, handled below.
    if (!VerifyCompactImage(job.pRepacked ? image : source, disk, std::nullopt, std::nullopt, &progress, &result,
                            &strError)) {
        job.strFailure = "verify: " + strError;
        return;
    }
    progress.Finish();
    job.fVerified = result.fEqual;
    if (!result.fEqual) {
        job.strFailure =
            "verify: does not hold what was written: " + (result.strPath.empty() ? "" : result.strPath + ": ") +
            result.strWhat;
    }
}

// What a failed write left on the disk: nothing, an incomplete disk
// without a partition table (sector 0 is cleared first and written last),
// or, when only the last flush failed, a partition table over bytes that may
// not all be there.
std::string LeftBehind(const DiskJob& job) {
    if (job.disk.BytesWritten() == 0) return "nothing was written to it";
    uint8_t mbr[SECTOR_BYTES] = {};
    // A short or failed read counts as no table. Because sector 0 is cleared first, a signature
    // found here was put there by this write and not left from the disk's earlier contents.
    const bool fTable = ws::PreadFull(job.disk.Handle(), mbr, SECTOR_BYTES, 0) == static_cast<int64_t>(SECTOR_BYTES) &&
                        LeGet16(mbr, BOOT_SIG_OFFSET) == BOOT_SIGNATURE;
    return fTable ? "its last flush failed: it must not be used before it is written again"
                  : "the disk is incomplete and holds no partition table";
}

// The restore's question before the partition table, for one disk.
struct TableGate {
    const DiskWriteSource* pSource;
    DiskJob* pJob;
    // The end of reading is announced before the question, since the answer may wait: SumAllows
    // waits for the digest of the whole stream, which should not be held up by a disk that needs
    // no more data. With no fnTableAllowed the table is allowed. IO_DAMAGED only serves to stop
    // the restore here; the reason is in strWithheld.
    static int Ask(void* pContext) {
        auto* p = static_cast<TableGate*>(pContext);
        if (p->pSource->fnReadEnd) p->pSource->fnReadEnd();
        if (!p->pSource->fnTableAllowed || p->pSource->fnTableAllowed(&p->pJob->strWithheld)) return IO_OK;
        return IO_DAMAGED;
    }
};

}  // namespace

bool OpenWriteImage(const std::string& strImage, WriteImage* pImage, std::string* pstrError) {
    if (!OpenImage(strImage, &pImage->image, pstrError)) return false;
    // The probe is opened for its effect on the image's kind, which PlanJob reads. The volume is
    // discarded and a failure is no error, as the flat write's planner judges the image later.
    if (!pImage->image.fHeader) {
        // A headerless file is flat when it holds a disk, as verify takes it.
        ImageVolume probe;
        std::string strIgnored;
        (void)OpenImageVolume(&pImage->image, &probe, &strIgnored);
    }
    return true;
}

bool ReadImageSum(const std::string& strImage, bool fNoSum, SumCheck* pSum, std::string* pstrError) {
    pSum->strFile = SumFilePath(strImage);
    if (fNoSum) return true;
    // Negative is an error, 1 a sum found, and anything else no sum file. In that last case
    // fPresent is not set and SumAllows lets the disk through unchecked.
    const int nRead = ReadSumFile(strImage, &pSum->strExpected, pstrError);
    if (nRead < 0) return false;
    pSum->fPresent = nRead == 1;
    return true;
}

bool OpenDiskJob(const std::string& strPath, const SystemDisks& systemDisks, const DiskRules& rules, DiskJob* pJob) {
    DiskJob& job = *pJob;
    job.strPath = strPath;
    ws::ObjectKey key;
    // Identity is compared before the disk is opened, so another name for the image file is caught
    // too. PlanDiskJob asks again of the opened disk.
    if (rules.pImage && ws::IdentityOfPath(strPath, &key) && key == *rules.pImage) {
        job.strRefusal = "is the image itself";
        return false;
    }
    if (!job.disk.Open(strPath, true, systemDisks, &job.strRefusal)) return false;
    job.description = job.disk.Describe();
    const DiskDescription& d = job.description;
    std::string strError;
    // Disk files pass, and so do removable disks. A fixed block device needs fForce, except a loop
    // device when the rules take loops.
    if (d.fBlockDevice && !d.fRemovable && !rules.fForce && !(d.fLoop && rules.fLoops)) {
        job.strRefusal = std::string("is not a removable disk (") + ws::DescriptionSource() +
                         " says so): give --force to write it all the same";
    } else if (!job.disk.PlxceGeometry(GeometryOptions{}, &job.geometry, &strError)) {
        job.strRefusal = strError;
    }
    // Relies on the job coming in with an empty strRefusal. A refused job keeps its description,
    // so it can still be reported.
    return job.strRefusal.empty();
}

bool PlanDiskJob(WriteImage& image, const std::vector<const DiskJob*>& others, DiskJob* pJob) {
    DiskJob& job = *pJob;
    if (job.disk.IsFile(image.image.reader.Key())) {
        job.strRefusal = "is the image itself";
        return false;
    }
    // The list must not contain pJob itself, which would match its own identity. When one disk is
    // given under two names, the job planned against the other is refused.
    for (const DiskJob* pOther : others) {
        if (job.disk.SharesIdentityWith(pOther->disk)) {
            job.strRefusal = "is the same disk as " + pOther->strPath;
            return false;
        }
    }
    PlanJob(image, job);
    return job.strRefusal.empty();
}

std::string LayoutText(const DiskJob& job) {
    if (job.fFlat) return "flat: " + HumanBytes(job.flat.qwSectorCount * SECTOR_BYTES) + " from sector 0";
    const RestoreLayout& layout = job.plan.layout;
    // In tenths of a per cent, never rounded up to a whole disk.
    const uint64_t qwTenths = uint64_t(layout.dwPartitionSectors) * 1000 / (job.disk.Bytes() / SECTOR_BYTES);
    char sz[64];
    // Whole and tenth are split with integers: 7,999,999 of 8,000,000 sectors gives 999 and prints
    // "99.9 %". The 64-bit product matters, as 32 bits would overflow above some 4.29 million
    // sectors.
    snprintf(sz, sizeof(sz), "%llu.%llu %%", static_cast<unsigned long long>(qwTenths / 10),
             static_cast<unsigned long long>(qwTenths % 10));
    std::string str = HumanBytes(static_cast<uint64_t>(layout.dwPartitionSectors) * SECTOR_BYTES) + " partition (" +
                      sz + " of the disk), " + HumanBytes(static_cast<uint64_t>(layout.bSecPerClus) * SECTOR_BYTES) +
                      " clusters";
    if (job.pRepacked) str += " (repacked from " + HumanBytes(uint64_t(job.dwImageSpc) * SECTOR_BYTES) + ")";
    return str;
}

std::string DiskText(const DiskJob& job) {
    const DiskDescription& d = job.description;
    std::string str = d.fBlockDevice ? (d.strModel.empty() ? "disk" : d.strModel) : "disk file";
    if (d.fBlockDevice) str += ", serial " + (d.strSerial.empty() ? std::string("unknown") : d.strSerial);
    return str + ", " + HumanBytes(d.qwBytes) + " (" + std::to_string(d.qwBytes) + " bytes)";
}

// Coverage is a fraction, not a percentage as in LayoutText. The partition starts one track into
// the disk, so its start is the geometry's sectors per track: 63 for a 63-sector track.
Json LayoutJson(const DiskJob& job) {
    if (job.fFlat) return Json{{"sectorsWritten", job.flat.qwSectorCount}};
    const RestoreLayout& layout = job.plan.layout;
    return Json{{"partitionStart", job.geometry.dwSectorsPerTrack},
                {"partitionSectors", layout.dwPartitionSectors},
                {"sectorsPerCluster", layout.bSecPerClus},
                {"coverage", layout.dwPartitionSectors / static_cast<double>(job.disk.Bytes() / SECTOR_BYTES)},
                {"repackedFrom", job.pRepacked ? Json(job.dwImageSpc) : Json(nullptr)}};
}

// Expects a job that PlanDiskJob accepted. The write runs with the gate asked before the partition
// table; then comes the failure text, or the verify unless it is turned off. The outcome is left
// in the job: fWritten, fVerified, strFailure and dSeconds.
void WriteDisk(DiskJob& job, const DiskWriteSource& source, const WriteOptions& options, ProgressBoard& board,
               size_t nLine) {
    const auto start = std::chrono::steady_clock::now();
    Progress progress(&board, nLine, "writing");
    JobReports reports{&job, &progress};
    const RestoreReports hooks{&reports, JobReports::Text, JobReports::Copied, nullptr};
    TableGate gate{&source, &job};
    RestoreDisk disk = job.disk.AsRestoreDisk(job.geometry);
    // The disk carries plain pointers to gate, and hooks to reports, so these locals must live
    // until the write returns.
    disk.pfnBeforeTable = TableGate::Ask;
    disk.pTableContext = &gate;
    if (job.fFlat) {
        progress.Start(job.flat.qwSectorCount * SECTOR_BYTES);
        job.fWritten = WriteFlatData(disk, source.reader, job.flat, hooks) == FLAT_OK;
    } else {
        progress.Start(job.plan.qwCopySectors * SECTOR_BYTES);
        RestoreWriteOptions restoreOptions;
        // Presence is passed apart from the value, so a volume ID of 0 that was asked for is not
        // taken for none given.
        restoreOptions.fFixedVolumeId = options.volumeId.has_value();
        restoreOptions.dwVolumeId = options.volumeId.value_or(0);
        restoreOptions.pfnTickCount = ws::TickCount;
        job.fWritten = WriteRestore(disk, source.reader, job.plan, restoreOptions, hooks);
    }
    // A write that fails before the table never reaches the gate, so the end is announced here as
    // well. After a good write this is the second call, which fnReadEnd must bear;
    // StreamCursor::Done does.
    if (source.fnReadEnd) source.fnReadEnd();
    progress.Finish();
    if (!job.fWritten) {
        // A stop can reach the image's reading before any disk request: the
        // run was stopped, not the image unreadable.
        std::string strCause = job.disk.LastFailure();
        if (strCause.empty() && ws::StopRequested())
            strCause = std::string("stopped by ") + ws::StopSignalName(ws::StopSignal());
        // When the gate withheld the table, its reason replaces the restore's texts, which would
        // only tell of the error the gate returned to stop it.
        job.strFailure = job.strWithheld.empty()
                             ? job.strProduct + (strCause.empty() ? "" : " (" + strCause + ")") + "; " + LeftBehind(job)
                             : job.strWithheld + "; " + LeftBehind(job);
    } else if (!options.fNoVerify) {
        VerifyJob(*source.pImage, job, board, nLine);
    }
    // Covers the verify as well as the write, and is set for failed disks too.
    job.dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The stream is told once per cursor, however often this is called: from ReadAt at the end and
// again by whoever ends the reading.
void StreamCursor::Done() {
    if (!fDone) pStream->Done(nConsumer);
    fDone = true;
}

int StreamCursor::ReadAt(void* pContext, uint64_t qwOffset, void* pBuffer, size_t cb) {
    auto* p = static_cast<StreamCursor*>(pContext);
    // Compared by subtraction so that offset plus length cannot overflow. With qwEnd 1000, a read
    // of 200 at 900 is refused because only 100 remain.
    if (qwOffset > p->qwEnd || cb > p->qwEnd - qwOffset) return IO_DAMAGED;
    if (cb == 0) return IO_OK;
    // For a repacked image the offset is one in that image, and RepackedImage::ReadAt fetches what
    // it needs from the original through the cursor's store.
    const int nRead = p->pRepacked ? p->pRepacked->ReadAt(qwOffset, pBuffer, cb, p->cursor.Store())
                                   : p->cursor.ReadAt(qwOffset, pBuffer, cb);
    // The read that touches the last byte ends this consumer at once, whether or not it succeeded,
    // so the stream need not wait for the write to finish.
    if (qwOffset + cb >= p->qwEnd) p->Done();
    return nRead;
}

int StreamCursor::Size(void* pContext, uint64_t* pqwBytes) {
    *pqwBytes = static_cast<const StreamCursor*>(pContext)->qwEnd;
    return IO_OK;
}

// The store holds this cursor's address, so the cursor must neither move nor go away while the
// store is in use.
ByteStore StreamCursor::Store() { return ByteStore{this, ReadAt, nullptr, Size, nullptr}; }

// An offset in the original image in each case, even for a repacked job, because the stream reads
// the original.
uint64_t FirstOffsetOf(const DiskJob& job) {
    return job.fFlat       ? job.flat.qwDataOffset
           : job.pRepacked ? job.pRepacked->FirstSourceOffset()
                           : job.plan.qwRootOffset;
}

// For a repacked job this is the length of the repacked image, so unlike FirstOffsetOf it does not
// count the original's bytes. The two must not be subtracted from each other.
uint64_t CopiedLengthOf(const WriteImage& image, const DiskJob& job) {
    return job.pRepacked ? job.pRepacked->Length() : image.image.reader.Length();
}

bool SumAllows(const SumCheck& sum, ImageStream& stream, std::string* pstrWhy) {
    if (!sum.fPresent) return true;
    std::string strHex, strError;
    // Blocks until the whole image is hashed. The stop is tested before fHashed, so that a stopped
    // run is not told as an unreadable image.
    const bool fHashed = stream.WaitForDigest(&strHex, &strError);
    if (ws::StopRequested()) {
        *pstrWhy = std::string("stopped by ") + ws::StopSignalName(ws::StopSignal());
    } else if (!fHashed) {
        *pstrWhy = "the image " + strError + ", so it cannot be checked against " + sum.strFile;
    } else if (strHex != sum.strExpected) {
        *pstrWhy = "the image does not match " + sum.strFile;
    }
    // The text must be empty on entry, as any text in it withholds the table. A stop therefore
    // refuses even when the digest had already matched.
    return fHashed && strHex == sum.strExpected && pstrWhy->empty();
}
