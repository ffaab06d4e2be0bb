// plxce-image: inspect, check, list, extract, convert, repack and verify
// plxce images on a Linux workstation, with the product's own checks,
// layout, copy core and FAT engine.
#include <CLI/CLI.hpp>
#include <cstdlib>
#include <iostream>

#include "imagetool/commands.h"
#include "imagetool/output.h"
#include "report/options.h"

#ifndef PLXCE_VERSION
// The text --version shows when the build does not define a version.
#define PLXCE_VERSION "0"
#endif

namespace {

// The instance handle of the program's module (resources are looked up
// through it, as in plxce).
const uintptr_t HOST_INSTANCE = 0x00400000;

// --target's validator and converter.
std::optional<BlankDisk> ParseTargetOption(const std::string& strText) {
    // ValidationError is a kind of CLI::ParseError, so a bad disk description takes the same way
    // out of main as a mistyped option: the message is printed and EXIT_USAGE returned.
    BlankDisk blank;
    std::string strError;
    if (!ParseTargetSpec(strText, &blank, &strError)) throw CLI::ValidationError("--target", strError);
    return blank;
}

}  // namespace

int main(int argc, char** argv) {
    // Must be set before a command runs: convert finds its MBR template with FindResourceW, which
    // is given this handle.
    hInstance = reinterpret_cast<HINSTANCE>(HOST_INSTANCE);
    CLI::App app{"plxce-image: inspect, check, list, extract, convert, repack and verify plxce images"};
    app.set_version_flag("--version", std::string("plxce-image ") + PLXCE_VERSION);
    // Exactly one subcommand is needed; a command line without one ends as a parse error and so as
    // EXIT_USAGE.
    app.require_subcommand(1);
    // An option written after a subcommand has to be one of that subcommand's own; it is not
    // handed up to the app.
    app.fallthrough(false);

    // add_option and add_flag keep references to the variables they fill, so the option structures
    // and strings of all the subcommands have to live in main until parse has run.
    InfoOptions info;
    // The disk and BIOS texts land in plain strings first. They are moved into info after parsing,
    // and only if the option was given, so that RunInfo can tell an absent option from an empty
    // one.
    std::string strInfoTarget;
    std::string strInfoBios;
    CLI::App* pInfo = app.add_subcommand("info", "what an image holds, and what a restore onto a disk would do");
    pInfo->add_option("IMAGE", info.strImage, "the image file")->required();
    CLI::Option* pInfoTarget =
        pInfo->add_option("--target", strInfoTarget, "a disk: SECTORS[,heads=H,spt=S,sector=B] (K, M, G, T: bytes)");
    CLI::Option* pInfoBios = pInfo->add_option("--bios", strInfoBios, "the unit's BIOS version (its first word)");
    pInfo->add_flag("--json", info.fJson, "one JSON document on standard output");

    CheckOptions check;
    // Handled like info's pair: without --target, check.target stays unset, which stands for the
    // default the help text describes.
    std::string strCheckTarget;
    std::string strCheckBios;
    CLI::App* pCheck = app.add_subcommand("check", "whether plxce would accept the image (exit 0) or not (1)");
    pCheck->add_option("IMAGE", check.strImage, "the image file")->required();
    CLI::Option* pCheckTarget = pCheck->add_option(
        "--target", strCheckTarget, "the disk (default: the image's source disk, else the smallest that takes it)");
    CLI::Option* pCheckBios = pCheck->add_option("--bios", strCheckBios, "the unit's BIOS version (its first word)");
    pCheck->add_flag("--writeflat", check.fWriteFlat, "check as plxce -writeflat (the flat write alone)");
    pCheck->add_flag("--json", check.fJson, "one JSON document on standard output");

    ListOptions list;
    CLI::App* pList = app.add_subcommand("ls", "the files and folders of an image");
    pList->add_option("IMAGE", list.strImage, "the image file")->required();
    // Not required: when left out, list.strPath keeps its initial value, and RunList lists the
    // root if that normalizes to an empty path.
    pList->add_option("PATH", list.strPath, "a folder or file of the image (default: the root)");
    pList->add_flag("-r,--recursive", list.fRecursive, "everything below the folder");
    pList->add_flag("--json", list.fJson, "one JSON document on standard output");

    ExtractOptions extract;
    CLI::App* pExtract = app.add_subcommand("extract", "copy files and folders out of an image");
    pExtract->add_option("IMAGE", extract.strImage, "the image file")->required();
    // Bound to a list, so several paths can follow the image and at least one must. RunExtract
    // handles them in the order given.
    pExtract->add_option("PATH", extract.paths, "files or folders of the image (/ for all)")->required();
    pExtract->add_option("-C,--directory", extract.strDirectory, "the folder to extract into")->required();
    pExtract->add_flag("--json", extract.fJson, "one JSON document on standard output");

    ConvertOptions convert;
    CLI::App* pConvert = app.add_subcommand("convert", "a compact image from a flat image or a disk file");
    pConvert->add_option("FLAT-IMAGE", convert.strFlatImage, "the flat image (or a headerless disk file)")->required();
    pConvert->add_option("COMPACT-IMAGE", convert.strCompactImage, "the compact image to write")->required();
    pConvert->add_flag("--json", convert.fJson, "one JSON document on standard output");

    RepackOptions repack;
    CLI::App* pRepack = app.add_subcommand("repack", "the compact image re-laid for another cluster size");
    pRepack->add_option("IMAGE", repack.strImage, "the compact image")->required();
    pRepack->add_option("OUT", repack.strOutput, "the compact image to write")->required();
    // The accepted values are the powers of two up to 64, as FAT stores sectors per cluster in one
    // byte and needs a power of two. RunRepack tests the value again for itself.
    pRepack->add_option("--cluster-size", repack.uSectorsPerCluster, "sectors per cluster: 1, 2, 4, ... 64")
        ->required()
        ->check(CLI::IsMember({1u, 2u, 4u, 8u, 16u, 32u, 64u}));
    pRepack->add_flag("--json", repack.fJson, "one JSON document on standard output");

    VerifyOptions verify;
    CLI::App* pVerify = app.add_subcommand("verify", "whether a disk holds what was restored from the image");
    pVerify->add_option("IMAGE", verify.strImage, "the image file")->required();
    pVerify->add_option("DISK", verify.strDisk, "the disk: a file or a block device")->required();
    pVerify->add_flag("--json", verify.fJson, "one JSON document on standard output");

    try {
        app.parse(argc, argv);
        // Kept inside the try block so that an exception from ParseTargetOption is caught below.
        // count() is 0 when the option was not given, and the empty string is then not parsed.
        if (pInfoTarget->count()) info.target = ParseTargetOption(strInfoTarget);
        if (pCheckTarget->count()) check.target = ParseTargetOption(strCheckTarget);
    } catch (const CLI::CallForHelp& e) {
        // The library reports help and version requests as exceptions derived from ParseError, so
        // these handlers must stand before the general one. Here app.exit prints the text and
        // returns 0; below, it would become EXIT_USAGE.
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // Prints the message; the library's own code for the kind of error is dropped in favour of
        // the single EXIT_USAGE.
        app.exit(e);
        return EXIT_USAGE;
    }
    if (pInfoBios->count()) info.bios = strInfoBios;
    if (pCheckBios->count()) check.bios = strCheckBios;

    // A subcommand converts to true when it was on the command line, and since exactly one is
    // required, one of these tests succeeds.
    if (*pInfo) return RunInfo(info);
    if (*pCheck) return RunCheck(check);
    if (*pList) return RunList(list);
    if (*pExtract) return RunExtract(extract);
    if (*pConvert) return RunConvert(convert);
    if (*pRepack) return RunRepack(repack);
    if (*pVerify) return RunVerify(verify);
    return EXIT_USAGE;
}
