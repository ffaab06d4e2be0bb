// plxce-image: inspect, check, list, extract, convert, repack, verify and
// checksum plxce images on a Linux or Windows workstation, write them onto disks (at
// once, or as they arrive at a station), list the disks and capture them,
// with the product's own checks, layout, copy core, writing phases and FAT
// engine.
#include <CLI/CLI.hpp>
#include <cstdlib>
#include <functional>
#include <iostream>

#include "imagetool/commands/cli_suggest.h"
#include "imagetool/commands/commands.h"
#include "imagetool/engine/output.h"
#include "workstation/console.h"

#ifndef PLXCE_VERSION
#error "PLXCE_VERSION (the project's version) must be defined by the build"
#endif

namespace {

// --target's validator and converter.
std::optional<BlankDisk> ParseTargetOption(const std::string& strText) {
    BlankDisk blank;
    std::string strError;
    // A refused text leaves as a CLI::ValidationError, which CLI11 derives from ParseError.
    // TakeValues calls this inside main's try block, so a bad target ends with the usage exit
    // code, just as an option CLI11 itself refuses does.
    if (!ParseTarget(strText, &blank, &strError)) throw CLI::ValidationError("--target", strError);
    return blank;
}

// Both pointers are bound by reference: CLI11 writes through them during parsing, so the flags
// must still exist then. A null pfQuiet means the subcommand takes no -q, and giving it one is
// then a usage error.
void AddCommon(CLI::App* pSub, bool* pfJson, bool* pfQuiet) {
    pSub->add_flag("--json", *pfJson, "one JSON document on standard output");
    if (pfQuiet) pSub->add_flag("-q,--quiet", *pfQuiet, "no progress line on standard error");
}

// The options of the whole command line, and what runs once it is parsed.
struct CommandLine {
    // CLI11 holds references to these members and the run functions read them later, so the object
    // must stay at one address from the Add calls until the command has run.
    InfoOptions info;
    CheckOptions check;
    ListOptions list;
    ExtractOptions extract;
    ConvertOptions convert;
    RepackOptions repack;
    VerifyOptions verify;
    SumOptions sum;
    WriteOptions write;
    DisksOptions disks;
    StationOptions station;
    CaptureOptions capture;
    // Texts kept as typed. The parser only stores them here; TakeValues converts or copies them
    // into the option structs above once parsing has succeeded.
    std::string strVolumeId, strLoopDir, strMinSize, strMaxSize, strLog;
    // The Option pointers are kept so that TakeValues can ask count() whether an option was given.
    // This one stays null on Windows, where --loop-dir is not registered, so it needs a null test
    // before use.
    CLI::Option* pLoopDir = nullptr;
    CLI::Option* pMinSize = nullptr;
    CLI::Option* pMaxSize = nullptr;
    CLI::Option* pLog = nullptr;
    // Zero is no marker for "not given" here: count() on pHeads and pSectorsPerTrack decides
    // whether these values are used.
    uint32_t uHeads = 0, uSectorsPerTrack = 0;
    CLI::Option* pVolumeId = nullptr;
    CLI::Option* pHeads = nullptr;
    CLI::Option* pSectorsPerTrack = nullptr;
    std::string strInfoTarget, strInfoBios, strCheckTarget, strCheckBios, strMbrCode, strPbrCode;
    CLI::Option* pInfoTarget = nullptr;
    CLI::Option* pInfoBios = nullptr;
    CLI::Option* pCheckTarget = nullptr;
    CLI::Option* pCheckBios = nullptr;
    CLI::Option* pMbrCode = nullptr;
    CLI::Option* pPbrCode = nullptr;
    // Pairs a subcommand with the call that carries it out. main walks the list after parsing and
    // runs the entry whose subcommand was on the command line, so a subcommand without an entry
    // would parse but do nothing.
    std::vector<std::pair<CLI::App*, std::function<int()>>> runs;
};

void AddInspection(CLI::App& app, CommandLine& c) {
    CLI::App* pInfo = app.add_subcommand("info", "what an image holds, and what a restore onto a disk would do");
    pInfo->add_option("IMAGE", c.info.strImage, "the image file")->required();
    // The target goes into a text first, not into c.info.target, because its form
    // SECTORS[,heads=H,...] needs ParseTarget. That happens in TakeValues.
    c.pInfoTarget =
        pInfo->add_option("--target", c.strInfoTarget, "a disk: SECTORS[,heads=H,spt=S,sector=B] (K, M, G, T: bytes)");
    c.pInfoBios = pInfo->add_option("--bios", c.strInfoBios, "the unit's BIOS version (its first word)");
    AddCommon(pInfo, &c.info.fJson, nullptr);
    // The lambda captures c by reference, so it sees the values parsing and TakeValues put there.
    // A copy taken at this point would hold only the defaults.
    c.runs.push_back({pInfo, [&c] { return RunInfo(c.info); }});

    CLI::App* pCheck = app.add_subcommand("check", "whether plxce would accept the image (exit 0) or not (1)");
    pCheck->add_option("IMAGE", c.check.strImage, "the image file")->required();
    c.pCheckTarget = pCheck->add_option("--target", c.strCheckTarget,
                                        "the disk (default: the image's source disk, else the smallest that takes it)");
    c.pCheckBios = pCheck->add_option("--bios", c.strCheckBios, "the unit's BIOS version (its first word)");
    pCheck->add_flag("--writeflat", c.check.fWriteFlat, "check as plxce -writeflat (the flat write alone)");
    AddCommon(pCheck, &c.check.fJson, &c.check.fQuiet);
    c.runs.push_back({pCheck, [&c] { return RunCheck(c.check); }});

    CLI::App* pList = app.add_subcommand("ls", "the files and folders of an image");
    pList->add_option("IMAGE", c.list.strImage, "the image file")->required();
    // Not required: when PATH is left out, strPath keeps its initial value. RunList takes a path
    // that is empty after normalizing as the root.
    pList->add_option("PATH", c.list.strPath, "a folder or file of the image (default: the root)");
    pList->add_flag("-r,--recursive", c.list.fRecursive, "everything below the folder");
    AddCommon(pList, &c.list.fJson, nullptr);
    c.runs.push_back({pList, [&c] { return RunList(c.list); }});

    CLI::App* pExtract = app.add_subcommand("extract", "copy files and folders out of an image");
    pExtract->add_option("IMAGE", c.extract.strImage, "the image file")->required();
    pExtract->add_option("PATH", c.extract.paths, "files or folders of the image (/ for all)")->required();
    pExtract->add_option("-C,--directory", c.extract.strDirectory, "the folder to extract into")->required();
    AddCommon(pExtract, &c.extract.fJson, &c.extract.fQuiet);
    c.runs.push_back({pExtract, [&c] { return RunExtract(c.extract); }});
}

void AddWriting(CLI::App& app, CommandLine& c) {
    CLI::App* pConvert = app.add_subcommand("convert", "a compact image from a flat image or a disk file");
    // CLI11 fills positionals in the order they are added, so the source has to be registered
    // before the output. Swapping the two add_option calls would swap their meaning on the command
    // line.
    pConvert->add_option("FLAT-IMAGE", c.convert.strFlatImage, "the flat image (or a headerless disk file)")
        ->required();
    pConvert->add_option("COMPACT-IMAGE", c.convert.strCompactImage, "the compact image to write")->required();
    AddCommon(pConvert, &c.convert.fJson, &c.convert.fQuiet);
    c.runs.push_back({pConvert, [&c] { return RunConvert(c.convert); }});

    CLI::App* pRepack = app.add_subcommand("repack", "the compact image re-laid for another cluster size");
    pRepack->add_option("IMAGE", c.repack.strImage, "the compact image")->required();
    pRepack->add_option("OUT", c.repack.strOutput, "the compact image to write")->required();
    // The membership check runs while parsing, so RunRepack is not reached with a value such as 0,
    // 3 or 128. The set is the powers of two from 1 to 64.
    pRepack->add_option("--cluster-size", c.repack.uSectorsPerCluster, "sectors per cluster: 1, 2, 4, ... 64")
        ->required()
        ->check(CLI::IsMember({1u, 2u, 4u, 8u, 16u, 32u, 64u}));
    AddCommon(pRepack, &c.repack.fJson, &c.repack.fQuiet);
    c.runs.push_back({pRepack, [&c] { return RunRepack(c.repack); }});

    CLI::App* pVerify = app.add_subcommand("verify", "whether a disk holds what was restored from the image");
    pVerify->add_option("IMAGE", c.verify.strImage, "the image file")->required();
    pVerify->add_option("DISK", c.verify.strDisk, "the disk: a file or a block device")->required();
    // Kept as an Option so that TakeValues sets verify.mbrCode only when a file was named;
    // otherwise that field stays as it was initialized.
    c.pMbrCode = pVerify->add_option("--icmbr", c.strMbrCode, "the MBR boot-code file the restore was given");
    c.pPbrCode = pVerify->add_option("--icpbr", c.strPbrCode, "the boot-record code file the restore was given");
    pVerify->add_flag("--no-sum", c.verify.fNoSum, "the image is not checked against its IMAGE.sha256");
    AddCommon(pVerify, &c.verify.fJson, &c.verify.fQuiet);
    c.runs.push_back({pVerify, [&c] { return RunVerify(c.verify); }});

    CLI::App* pSum = app.add_subcommand("sum", "write IMAGE.sha256 (sha256sum format) beside the image");
    pSum->add_option("IMAGE", c.sum.strImage, "the image file")->required();
    AddCommon(pSum, &c.sum.fJson, &c.sum.fQuiet);
    c.runs.push_back({pSum, [&c] { return RunSum(c.sum); }});
}

void AddDisks(CLI::App& app, CommandLine& c) {
    CLI::App* pWrite = app.add_subcommand("write", "write an image onto one or more disks at once, each verified");
    pWrite->add_option("IMAGE", c.write.strImage, "the image file (compact or flat)")->required();
    pWrite->add_option("DISK", c.write.disks, "the disks: block devices or disk files")->required();
    pWrite->add_flag("--as-unit", c.write.fAsUnit,
                     "exactly what plxce's restore writes (no repack for the disk's size)");
    pWrite->add_flag("--no-verify", c.write.fNoVerify, "no verify after the write");
    pWrite->add_flag("--no-sum", c.write.fNoSum, "the image is not checked against its IMAGE.sha256");
    pWrite->add_flag("-y,--yes", c.write.fYes, "no question before writing");
    pWrite->add_flag("--force", c.write.fForce, "write disks that are not removable too");
    c.pVolumeId = pWrite->add_option("--volume-id", c.strVolumeId, "the boot record's volume ID, 8 hex digits");
    AddCommon(pWrite, &c.write.fJson, &c.write.fQuiet);
    c.runs.push_back({pWrite, [&c] { return RunWrite(c.write); }});

    CLI::App* pCapture = app.add_subcommand("capture", "capture a unit's disk as plxce -imgcopy (or -flatcopy) does");
    pCapture->add_option("DISK", c.capture.strDisk, "the unit's disk: a block device or a disk file")->required();
    pCapture->add_option("IMAGE", c.capture.strImage, "the image file to write")->required();
    pCapture->add_flag("--flat", c.capture.fFlat, "a flat image (as -flatcopy), else a compact one (as -imgcopy)");
    // The range is checked during parsing, before TakeValues copies the number: 0 and 256 are
    // refused, 1 and 255 pass.
    c.pHeads = pCapture->add_option("--heads", c.uHeads, "the heads the disk reports (PLXCE_DSKn's heads=)")
                   ->check(CLI::Range(1u, 255u));
    // The upper bound is 63 because a CHS address has six bits for the sector and counts sectors
    // from 1.
    c.pSectorsPerTrack =
        pCapture->add_option("--spt", c.uSectorsPerTrack, "the sectors per track it reports (PLXCE_DSKn's spt=)")
            ->check(CLI::Range(1u, 63u));
    AddCommon(pCapture, &c.capture.fJson, &c.capture.fQuiet);
    c.runs.push_back({pCapture, [&c] { return RunCapture(c.capture); }});
}

void AddDiskList(CLI::App& app, CommandLine& c) {
    CLI::App* pDisks = app.add_subcommand("disks", "the whole disks write could write or capture could read");
#if !defined(_WIN32)
    // On Windows this flag does not exist, so --loop is refused there as an unknown argument and
    // fLoop keeps its initial value.
    pDisks->add_flag("--loop", c.disks.fLoop, "attached loop devices too");
#endif
    AddCommon(pDisks, &c.disks.fJson, nullptr);
    c.runs.push_back({pDisks, [&c] { return RunDisks(c.disks); }});
}

void AddStation(CLI::App& app, CommandLine& c) {
    // This subcommand does not go through AddCommon: it has no --json, and its -q has another
    // meaning, so that flag is added by hand below.
    CLI::App* pStation =
        app.add_subcommand("station", "write the image onto every new removable disk that appears, each verified");
    pStation->add_option("IMAGE", c.station.strImage, "the image file (compact or flat)")->required();
#if !defined(_WIN32)
    // Windows has no loop devices, and no uevents to choose from.
    pStation->add_flag("--loop", c.station.fLoop, "loop devices attached from now on are taken too");
    // Giving --loop-dir is enough by itself: TakeValues then turns fLoop on as well, so --loop
    // need not be repeated.
    c.pLoopDir = pStation->add_option("--loop-dir", c.strLoopDir,
                                      "with loop devices, only those whose backing file lies in this folder");
#endif
    // Taken as text because of the suffix; an integer option would not go through ParseByteSize,
    // which TakeValues applies to both limits.
    c.pMinSize = pStation->add_option("--min-size", c.strMinSize, "smaller disks are left alone (K, M, G, T suffix)");
    c.pMaxSize = pStation->add_option("--max-size", c.strMaxSize, "larger disks are left alone");
    pStation->add_option("--slots", c.station.uSlots, "disks written at once, at most (default 4)")
        ->check(CLI::Range(1u, 64u));
    c.pLog = pStation->add_option("--log", c.strLog, "append one JSON line per disk to this file");
#if !defined(_WIN32)
    pStation->add_option("--events", c.station.strEvents, "how new disks are seen: auto, udev, kernel or poll")
        ->check(CLI::IsMember({"auto", "udev", "kernel", "poll"}));
#endif
    pStation->add_flag("--as-unit", c.station.fAsUnit, "exactly what plxce's restore writes (no repack)");
    pStation->add_flag("--no-verify", c.station.fNoVerify, "no verify after each write");
    pStation->add_flag("--no-sum", c.station.fNoSum, "the image is not checked against its IMAGE.sha256");
    pStation->add_flag("--force", c.station.fForce, "disks that are not removable are written too");
    pStation->add_flag("-q,--quiet", c.station.fQuiet, "no board of slots on a terminal: one line per event");
    c.runs.push_back({pStation, [&c] { return RunStation(c.station); }});
}

// --min-size's and --max-size's value.
uint64_t ParseSizeOption(const char* pszOption, const std::string& strText) {
    uint64_t qwBytes = 0;
    // pszOption serves only the message, so that the user is told which of the two limits was
    // refused.
    if (!ParseByteSize(strText, &qwBytes)) {
        throw CLI::ValidationError(pszOption, "must be a size in bytes, with a K, M, G or T suffix or none");
    }
    return qwBytes;
}

// --volume-id's value: 1 to 8 hexadecimal digits, with or without 0x.
uint32_t ParseVolumeId(const std::string& strText) {
    std::string str = strText;
    // The length test keeps a bare "0x" whole, so its x fails the digit test below instead of
    // leaving an empty text. The prefix goes before the length is judged: "0x1234ABCD" has ten
    // characters but passes as eight digits.
    if (str.size() > 2 && str[0] == '0' && (str[1] == 'x' || str[1] == 'X')) str = str.substr(2);
    // The digits are checked here because std::stoul is laxer: it would skip leading blanks,
    // accept a sign and stop quietly at the first character that is no digit.
    if (str.empty() || str.size() > 8 || str.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        throw CLI::ValidationError("--volume-id", "must be 1 to 8 hexadecimal digits (as 1234ABCD)");
    }
    // At most eight digits remain, so the largest value is FFFFFFFF. That fits unsigned long on
    // every platform, so stoul does not throw and the cast loses nothing. "1A" gives 26.
    return static_cast<uint32_t>(std::stoul(str, nullptr, 16));
}

// Values the options take after parsing.
void TakeValues(CommandLine& c) {
    // Options of subcommands that were not used count 0, so this function needs no test of which
    // one was chosen. A field whose option was not given is left untouched, which lets the command
    // tell "not given" from a value.
    if (c.pInfoTarget->count()) c.info.target = ParseTargetOption(c.strInfoTarget);
    if (c.pCheckTarget->count()) c.check.target = ParseTargetOption(c.strCheckTarget);
    if (c.pInfoBios->count()) c.info.bios = c.strInfoBios;
    if (c.pCheckBios->count()) c.check.bios = c.strCheckBios;
    if (c.pMbrCode->count()) c.verify.mbrCode = c.strMbrCode;
    if (c.pPbrCode->count()) c.verify.pbrCode = c.strPbrCode;
    if (c.pVolumeId->count()) c.write.volumeId = ParseVolumeId(c.strVolumeId);
    if (c.pHeads->count()) c.capture.heads = c.uHeads;
    if (c.pSectorsPerTrack->count()) c.capture.sectorsPerTrack = c.uSectorsPerTrack;
    // The null test must come first: on Windows the option was never registered.
    if (c.pLoopDir != nullptr && c.pLoopDir->count()) {
        c.station.loopDir = c.strLoopDir;
        c.station.fLoop = true;
    }
    if (c.pMinSize->count()) c.station.minBytes = ParseSizeOption("--min-size", c.strMinSize);
    if (c.pMaxSize->count()) c.station.maxBytes = ParseSizeOption("--max-size", c.strMaxSize);
    if (c.pLog->count()) c.station.log = c.strLog;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{
        "plxce-image: inspect, check, list, extract, convert, repack, verify, checksum, write and capture plxce "
        "images, list disks, and run a duplication station"};
    app.set_version_flag("--version", std::string("plxce-image ") + PLXCE_VERSION);
    // Exactly one subcommand must be given. Without this, a bare command line would parse without
    // error and reach the final return with no message.
    app.require_subcommand(1);
    // Subcommands copy this setting from their parent when they are created, so it stands before
    // the Add calls. An option a subcommand does not know is then not handed up to the main
    // parser.
    app.fallthrough(false);
    // Must outlive both the parse and the run, since the options and the lambdas in runs refer
    // into it.
    CommandLine c;
    AddInspection(app, c);
    AddWriting(app, c);
    AddDisks(app, c);
    AddDiskList(app, c);
    AddStation(app, c);
    // Done before parsing, which may already print help or an error.
    ws::SetUpConsole();
    // UTF-8 arguments on every system (Windows gives them as UTF-16).
    const std::vector<std::string> args = ws::ProgramArguments(argc, argv);
    std::vector<char*> argvUtf8;
    // The pointers lead into the strings of args, so args must stay alive and unchanged while argv
    // is used. The loop variable has to be a reference: with a copy, each pointer would dangle
    // after its turn.
    for (const std::string& strArg : args) argvUtf8.push_back(const_cast<char*>(strArg.c_str()));
    // C promises that argv[argc] is null, and the rebuilt array keeps to that. The null is not
    // counted: three arguments give four pointers and an argc of 3, taken from args below.
    argvUtf8.push_back(nullptr);
    argc = static_cast<int>(args.size());
    argv = argvUtf8.data();
    try {
        app.parse(argc, argv);
        // Inside the try block on purpose: the converters throw ValidationError, which must reach
        // the ParseError handler below.
        TakeValues(c);
    } catch (const CLI::CallForHelp& e) {
        // Help and version requests are also ParseErrors in CLI11, so their handlers must come
        // before the general one, or asking for help would end as a usage error. exit() prints the
        // text and returns 0.
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // An empty result means there is no better explanation than CLI11's own, which is then
        // printed instead. Errors thrown by TakeValues pass through here too.
        const std::string strBetter = DiagnoseCommandLine(app, argc, argv);
        if (strBetter.empty()) {
            // The code exit() returns is dropped deliberately: CLI11 has a different number for
            // each kind of error, while this tool answers them with EXIT_USAGE.
            app.exit(e);
        } else {
            std::cerr << strBetter << "\n";
        }
        return EXIT_USAGE;
    }
    for (const auto& [pSub, run] : c.runs) {
        // An App converts to true once it was parsed. As exactly one subcommand is required, at
        // most one entry runs, and its result becomes the exit code of the process.
        if (*pSub) return run();
    }
    return EXIT_USAGE;
}
