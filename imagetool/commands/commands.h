// The subcommands of plxce-image. Each prints its report (text, or one
// JSON document with fJson) and returns the exit code of output.h; each
// that reads or writes more than a few MiB shows a progress line on a
// terminal unless fQuiet or fJson.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "imagetool/engine/target.h"

struct InfoOptions {
    std::string strImage;
    std::optional<BlankDisk> target;
    std::optional<std::string> bios;  // the unit's BIOS version (its first word is the family)
    bool fJson = false;
    bool fQuiet = false;  // no progress line
};
int RunInfo(const InfoOptions& options);

struct CheckOptions {
    std::string strImage;
    std::optional<BlankDisk> target;
    std::optional<std::string> bios;
    bool fWriteFlat = false;  // as plxce -writeflat: the flat write's checks only
    bool fJson = false;
    bool fQuiet = false;  // no progress line
};
int RunCheck(const CheckOptions& options);

struct ListOptions {
    std::string strImage;
    std::string strPath;  // "" or "/": the root
    bool fRecursive = false;
    bool fJson = false;
    bool fQuiet = false;  // no progress line
};
int RunList(const ListOptions& options);

struct ExtractOptions {
    std::string strImage;
    std::vector<std::string> paths;
    std::string strDirectory;
    bool fJson = false;
    bool fQuiet = false;  // no progress line
};
int RunExtract(const ExtractOptions& options);

struct ConvertOptions {
    std::string strFlatImage;
    std::string strCompactImage;
    bool fJson = false;
    bool fQuiet = false;  // no progress line
};
int RunConvert(const ConvertOptions& options);

struct RepackOptions {
    std::string strImage;
    std::string strOutput;
    unsigned uSectorsPerCluster = 0;
    bool fJson = false;
    bool fQuiet = false;  // no progress line
};
int RunRepack(const RepackOptions& options);

struct VerifyOptions {
    std::string strImage;
    std::string strDisk;
    // The boot-code files the restore was given (-icmbr:, -icpbr:), if any.
    std::optional<std::string> mbrCode;
    std::optional<std::string> pbrCode;
    bool fNoSum = false;  // the image is not checked against its IMAGE.sha256
    bool fJson = false;
    bool fQuiet = false;  // no progress line
};
int RunVerify(const VerifyOptions& options);

struct SumOptions {
    std::string strImage;
    bool fJson = false;
    bool fQuiet = false;
};
int RunSum(const SumOptions& options);

struct WriteOptions {
    std::string strImage;
    std::vector<std::string> disks;
    bool fAsUnit = false;              // exactly what plxce's restore writes: no repack
    bool fNoVerify = false;            // no verify after the flush
    bool fNoSum = false;               // the image is not checked against its IMAGE.sha256
    bool fYes = false;                 // no question
    bool fForce = false;               // non-removable disks too
    std::optional<uint32_t> volumeId;  // the boot record's volume ID, instead of the tick counter's
    bool fJson = false;
    bool fQuiet = false;
};
int RunWrite(const WriteOptions& options);

struct DisksOptions {
    bool fLoop = false;  // attached loop devices too
    bool fJson = false;
};
int RunDisks(const DisksOptions& options);

struct StationOptions {
    std::string strImage;
    bool fLoop = false;                  // loop devices are taken too
    std::optional<std::string> loopDir;  // only loop devices whose backing file lies in this folder (or below)
    std::optional<uint64_t> minBytes;    // disks smaller than this are left alone
    std::optional<uint64_t> maxBytes;    // and larger ones
    unsigned uSlots = 4;                 // disks written at once, at most
    std::optional<std::string> log;      // one JSON line per disk appended to this file
    std::string strEvents = "auto";      // how disks are seen to arrive: auto, udev, kernel or poll
    bool fAsUnit = false;
    bool fNoVerify = false;
    bool fNoSum = false;
    bool fForce = false;  // non-removable disks too
    bool fQuiet = false;  // no board of slots on a terminal
};
int RunStation(const StationOptions& options);

struct CaptureOptions {
    std::string strDisk;
    std::string strImage;
    bool fFlat = false;             // as plxce -flatcopy, else as -imgcopy
    std::optional<uint32_t> heads;  // the heads= and spt= options of PLXCE_DSKn
    std::optional<uint32_t> sectorsPerTrack;
    bool fJson = false;
    bool fQuiet = false;
};
int RunCapture(const CaptureOptions& options);
