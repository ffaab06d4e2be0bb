// plxce-image sum: IMAGE.sha256 beside any image (one that plxce captured,
// say), in sha256sum's format, so that check can tell any changed byte.

#include <iostream>

#include "imagetool/commands/commands.h"
#include "imagetool/engine/image_reader.h"
#include "imagetool/engine/new_file.h"
#include "imagetool/engine/output.h"
#include "imagetool/engine/progress.h"
#include "imagetool/engine/sha256.h"
#include "workstation/files.h"

int RunSum(const SumOptions& options) {
    ImageReader reader;
    std::string strError;
    if (!reader.Open(options.strImage, &strError)) {
        ReportFailure(options.strImage, strError, options.fJson);
        return EXIT_FAILS;
    }
    // The sum file is replaced by rename, or made: anything else there is
    // refused before the image is read.
    const std::string strSum = SumFilePath(options.strImage);
    const std::string strRefusal = DestinationRefusal(strSum, "a sum file");
    if (!strRefusal.empty()) {
        ReportFailure(options.strImage, "its sum file " + strSum + " " + strRefusal, options.fJson);
        return EXIT_FAILS;
    }
    Progress progress(ProgressWanted(options.fQuiet, options.fJson));
    progress.Start(reader.Length());
    std::string strHex;
    const bool fHashed = HashFile(reader, &progress, &strHex, &strError);
    progress.Finish();
    if (!fHashed) {
        ReportFailure(options.strImage, strError, options.fJson);
        return EXIT_FAILS;
    }
    if (!WriteSumFile(options.strImage, strHex, &strError)) {
        ReportFailure(options.strImage, "its sum cannot be written: " + strError, options.fJson);
        return EXIT_FAILS;
    }
    if (options.fJson) {
        PrintJson(Json{{"image", options.strImage}, {"sha256", strHex}, {"file", SumFilePath(options.strImage)}});
    } else {
        // The line sha256sum writes, as it is: a pipe gets a sum file's
        // line; a terminal gets control characters of the name written out.
        const std::string strLine = SumLine(strHex, BaseName(options.strImage));
        if (ws::IsTerminal(ws::StandardHandle(1))) {
            std::cout << TerminalText(strLine.substr(0, strLine.size() - 1)) << "\n";
        } else {
            std::cout << strLine;
        }
    }
    return EXIT_GOOD;
}
