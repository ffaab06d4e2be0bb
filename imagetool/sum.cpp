// plxce-image sum: IMAGE.sha256 beside any image (one that plxce captured,
// say), in sha256sum's format, so that check can tell any changed byte.
#include <iostream>

#include "imagetool/commands.h"
#include "imagetool/image_reader.h"
#include "imagetool/output.h"
#include "imagetool/progress.h"
#include "imagetool/sha256.h"

// The sum is written only after the whole image has been hashed, so a failed read leaves an
// earlier IMAGE.sha256 untouched.
int RunSum(const SumOptions& options) {
    ImageReader reader;
    std::string strError;
    if (!reader.Open(options.strImage, &strError)) {
        ReportFailure(options.strImage, strError, options.fJson);
        return EXIT_FAILS;
    }
    Progress progress(ProgressWanted(options.fQuiet, options.fJson));
    progress.Start(reader.Length());
    std::string strHex;
    const bool fHashed = HashFile(reader, &progress, &strHex, &strError);
    // Comes before the test of fHashed so that progress is also ended when hashing failed, ahead
    // of the report.
    progress.Finish();
    if (!fHashed) {
        ReportFailure(options.strImage, strError, options.fJson);
        return EXIT_FAILS;
    }
    if (!WriteSumFile(options.strImage, strHex, &strError)) {
        ReportFailure(options.strImage, "cannot write its sum: " + strError, options.fJson);
        return EXIT_FAILS;
    }
    if (options.fJson) {
        PrintJson(Json{{"image", options.strImage}, {"sha256", strHex}, {"file", SumFilePath(options.strImage)}});
    } else {
        // Text output names the image by its last component, so dir/unit.plx appears as unit.plx,
        // while the JSON above carries the path as given.
        std::cout << TerminalText(SumLine(strHex, BaseName(options.strImage)));
    }
    return EXIT_GOOD;
}
