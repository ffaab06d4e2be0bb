// The subcommands of plxce-image. Each prints its report (text, or one
// JSON document with fJson) and returns the exit code of output.h.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "imagetool/target.h"

struct InfoOptions {
    std::string strImage;
    std::optional<BlankDisk> target;
    std::optional<std::string> bios;  // the unit's BIOS version (its first word is the family)
    bool fJson = false;
};
int RunInfo(const InfoOptions& options);

struct CheckOptions {
    std::string strImage;
    std::optional<BlankDisk> target;
    std::optional<std::string> bios;
    bool fWriteFlat = false;  // as plxce -writeflat: the flat write's checks only
    bool fJson = false;
};
int RunCheck(const CheckOptions& options);

struct ListOptions {
    std::string strImage;
    std::string strPath;  // "" or "/": the root
    bool fRecursive = false;
    bool fJson = false;
};
int RunList(const ListOptions& options);

struct ExtractOptions {
    std::string strImage;
    std::vector<std::string> paths;
    std::string strDirectory;
    bool fJson = false;
};
int RunExtract(const ExtractOptions& options);

struct ConvertOptions {
    std::string strFlatImage;
    std::string strCompactImage;
    bool fJson = false;
};
int RunConvert(const ConvertOptions& options);

struct RepackOptions {
    std::string strImage;
    std::string strOutput;
    unsigned uSectorsPerCluster = 0;
    bool fJson = false;
};
int RunRepack(const RepackOptions& options);

struct VerifyOptions {
    std::string strImage;
    std::string strDisk;
    bool fJson = false;
};
int RunVerify(const VerifyOptions& options);
