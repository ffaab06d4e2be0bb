// One disk that plxce-image writes an image onto (write, station): what
// the disk is, every check that can refuse it (one implementation, which
// disks reports too), its plan (plxce's own, for the geometry plxce sees
// on it, over the image repacked for its size where that fills it), and
// its write, flush and verify from any reader of the image
// (disk_job.cpp).
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "imagetool/commands/commands.h"
#include "imagetool/engine/host_disk.h"
#include "imagetool/engine/image_open.h"
#include "imagetool/engine/image_stream.h"
#include "imagetool/engine/output.h"
#include "imagetool/engine/repacked_image.h"
#include "restore/flat_plan.h"
#include "restore/restore_plan.h"
#include "restore/restore_writer.h"
#include "workstation/whole_disks.h"

class ProgressBoard;

// What one disk is to get, and what it got.
struct DiskJob {
    std::string strPath;
    HostDisk disk;
    DiskGeometry geometry{};
    DiskDescription description;
    bool fFlat = false;
    RestorePlan plan{};
    FlatPlan flat{};
    const RepackedImage* pRepacked = nullptr;  // the image as repacked for this disk, or none
    uint32_t dwImageSpc = 0;                   // the image's own cluster size
    std::string strRefusal;                    // why it is not written (found before any write)
    int nConsumer = -1;
    bool fWritten = false;
    bool fVerified = false;
    std::string strFailure;   // what failed while writing or verifying
    std::string strProduct;   // the operation's own failure texts
    std::string strWithheld;  // why the partition table was not written, when the source said so
    double dSeconds = 0;
};

// The image's IMAGE.sha256, as write checks it.
struct SumCheck {
    std::string strFile;
    bool fPresent = false;    // it holds a digest for the image
    std::string strExpected;  // that digest
};

// The image being written: the file, its sum, and its repacked forms, each
// made once for every disk that needs it.
struct WriteImage {
    OpenedImage image;
    SumCheck sum;
    bool fAsUnit = false;                                         // no repack: exactly what plxce's restore writes
    std::map<uint32_t, std::unique_ptr<RepackedImage>> repacked;  // by cluster size
};

// Opens the image for writing disks: the file, and for a file without a
// header whether it holds a disk (a flat write, as verify takes it). False
// with the reason.
bool OpenWriteImage(const std::string& strImage, WriteImage* pImage, std::string* pstrError);
// Reads the digest of IMAGE.sha256 beside strImage into *pSum (fNoSum:
// only its name). False with the reason when the file is there but holds
// no digest for the image.
bool ReadImageSum(const std::string& strImage, bool fNoSum, SumCheck* pSum, std::string* pstrError);

// What may be written besides what write always takes.
struct DiskRules {
    bool fForce = false;  // block devices that are not removable
    bool fLoops = false;  // loop devices (the station's --loop), though the kernel calls them fixed
    // The image's identity, when known: a disk that is the image is refused
    // before it is opened (Windows would refuse the open of a file this run
    // reads, and say less).
    const ws::ObjectKey* pImage = nullptr;
};

// The checks write makes of a disk by itself: strPath opened for writing
// and held (HostDisk::Open: not a disk, a partition, read-only, in use
// under any of its names, holding the running system), a block device
// that is not removable (unless the rules take it), and the geometry
// plxce sees on it. False with job.strRefusal.
bool OpenDiskJob(const std::string& strPath, const SystemDisks& systemDisks, const DiskRules& rules, DiskJob* pJob);
// OpenDiskJob of a whole disk the system lists, through its device node
// (Windows: \\.\PhysicalDriveN); refused too when the node is not that
// disk (another device, or none, under its name in /dev; on Windows
// another disk number).
bool OpenWholeDiskJob(const ws::WholeDisk& whole, const SystemDisks& systemDisks, const DiskRules& rules,
                      DiskJob* pJob);
// The checks of the disk against the image and the other disks of the
// run: not the image itself, not one of others under another name, and
// plxce's plan for the disk's geometry (over the image repacked for the
// disk, unless image.fAsUnit, where that fills more of it). False with
// job.strRefusal.
bool PlanDiskJob(WriteImage& image, const std::vector<const DiskJob*>& others, DiskJob* pJob);

// "64.0 MiB partition (99.9 % of the disk), 2.0 KiB clusters" and the like.
std::string LayoutText(const DiskJob& job);
// "MODEL, serial S, 3.7 GiB (4009754624 bytes)", or "disk file, ...".
std::string DiskText(const DiskJob& job);
// The layout in JSON: {partitionStart, partitionSectors, sectorsPerCluster,
// coverage, repackedFrom} or, flat, {sectorsWritten}.
Json LayoutJson(const DiskJob& job);

// What writing one disk takes besides its job: where the copy reads the
// image, and what the partition table waits for.
struct DiskWriteSource {
    const OpenedImage* pImage = nullptr;  // the image (the verify reads it again, through a reader of its own)
    ByteStore reader{};                   // the copy's bytes of the image, or of its repacked form
    // The copy reads no more: called before the table is asked for, and
    // when the write ends. May be empty.
    std::function<void()> fnReadEnd;
    // Whether the partition table may be written now; false with why.
    // Empty: it may.
    std::function<bool(std::string*)> fnTableAllowed;
};

// Writes one disk from the source with the restore's or the flat write's
// phases (flushed, the partition table last and only when the source
// allows it), then verifies it unless options.fNoVerify; its progress on
// line nLine of the board. The outcome is in the job.
void WriteDisk(DiskJob& job, const DiskWriteSource& source, const WriteOptions& options, ProgressBoard& board,
               size_t nLine);

// A disk writer's view of the image, a byte store that is only read
// (Store): the bytes its plan copies, taken from a stream (through the
// repacked image when it has one); the stream stops waiting for it once it
// has read its last byte.
struct StreamCursor {
    ImageStream* pStream;
    int nConsumer;
    const RepackedImage* pRepacked;
    uint64_t qwEnd;  // the length of what the copy reads (the image, or its repacked form)
    ImageStream::Cursor cursor{pStream, nConsumer};
    bool fDone = false;

    void Done();
    ByteStore Store();
    static int ReadAt(void* pContext, uint64_t qwOffset, void* pBuffer, size_t cb);
    static int Size(void* pContext, uint64_t* pqwBytes);
};

// Where a disk's copy starts reading the image, and the length of what it
// reads (the image, or its repacked form).
uint64_t FirstOffsetOf(const DiskJob& job);
uint64_t CopiedLengthOf(const WriteImage& image, const DiskJob& job);

// Whether the image the stream read matches its IMAGE.sha256 (waiting
// until the stream has hashed all of it); true without a sum to check.
// False with why: the image does not match, cannot be read or hashed, or
// a stop signal came.
bool SumAllows(const SumCheck& sum, ImageStream& stream, std::string* pstrWhy);
